/* device_db: the worked example of dodude_zu.so.
 *
 * A switch-router component keeps its view of the device in one database:
 * interfaces, VLANs, front-panel ports and the MAC addresses learned on them,
 * with associations interface -> VLAN -> port -> MAC address. The program
 * builds it from the tables below, does what such a component does (insert,
 * associate, look up both ways, program a VLAN's ports with a walk that
 * builds no list, walk in order, remove, export and re-import
 * into a second database in chunks), prints the library's association tables
 * and a dump on standard output, checks both databases and prints their
 * statistics per type, and ends with what its own memory tracker saw the
 * library allocate, per memory type, before and after teardown.
 *
 * The program is also the host of the library's memory accounting: its
 * tracker (host_tracker.c) exports the nine mtrack_int_* entry points (the
 * program is linked with -rdynamic), and the library binds them when it is
 * loaded, before main runs.
 *
 * Usage: adb_example [GRAPH_FILE]: with a file name, it also writes the
 * association graph, as it stands once the associations are made, to that
 * file as Graphviz text (dot -Tpng GRAPH_FILE draws it).
 *
 * Every status is checked; a step that gets another status than the one it
 * expects says so on stderr and the program exits 1.
 */
#define _POSIX_C_SOURCE 200809L /* write(), open(), STDOUT_FILENO */

#include "host_tracker.h"

#include <adb.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ==== The device's data ================================================== */

enum { T_IFACE = 1, T_VLAN = 2, T_PORT = 3, T_MAC = 4 };

/* The records the component owns; the database stores pointers to them. */
typedef struct iface {
    uint32_t ifindex;  /* key: 4 bytes */
    const char *name;
    unsigned mtu;
    uint16_t vlans[3]; /* VLANs it routes for, 0 ends */
} iface;

typedef struct vlan {
    uint16_t vid;      /* key: 2 bytes */
    const char *name;
    uint8_t ports[6];  /* member ports, 0 ends */
} vlan;

typedef struct port {
    uint8_t number;    /* key: 1 byte */
    const char *label;
    unsigned mbps;
} port;

typedef struct station {
    uint8_t mac[6];    /* key: 6 bytes */
    const char *host;
    uint8_t port;      /* where it was learned */
} station;

static const iface ifaces[] = {
    {1, "lan", 1500, {10, 20, 0}},
    {2, "guest", 1500, {30, 0}},
    {3, "wan", 1492, {100, 0}},
};

/* Port 5 is a member of VLAN 10 but is not configured: the association
 * makes it a dummy entry. */
static const vlan vlans[] = {
    {10, "office", {1, 2, 3, 5, 0}},
    {20, "voice", {2, 3, 0}},
    {30, "guest", {4, 0}},
    {100, "uplink", {8, 0}},
};

static const port ports[] = {
    {1, "ge1", 1000}, {2, "ge2", 1000}, {3, "ge3", 1000}, {4, "ge4", 100}, {8, "sfp1", 10000},
};

static const station stations[] = {
    {{0x00, 0x1a, 0x2b, 0x00, 0x00, 0x01}, "printer", 1},
    {{0x3c, 0x22, 0xfb, 0x10, 0x20, 0x30}, "laptop-anna", 2},
    {{0x3c, 0x22, 0xfb, 0x10, 0x20, 0x31}, "phone-anna", 2},
    {{0x00, 0x04, 0xf2, 0xaa, 0x00, 0x07}, "deskphone-7", 3},
    {{0xa4, 0x83, 0xe7, 0x55, 0x01, 0x02}, "visitor", 4},
    {{0x00, 0x00, 0x5e, 0x00, 0x01, 0x01}, "isp-gateway", 8},
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* ==== Callbacks of the types ============================================== */

/* Keys are fixed-length byte strings; the callbacks know their layout. */

static uint32_t u32_of(const void *k) { uint32_t v; memcpy(&v, k, sizeof v); return v; }
static uint16_t u16_of(const void *k) { uint16_t v; memcpy(&v, k, sizeof v); return v; }
static uint8_t u8_of(const void *k) { return *(const uint8_t *)k; }

static int if_comp(const void *a, const void *b) { return (u32_of(a) > u32_of(b)) - (u32_of(a) < u32_of(b)); }
static int if_equal(const void *a, const void *b) { return u32_of(a) == u32_of(b); }
static int if_valid(const adb_key_val_t *k) { return k->key_len == 4 && u32_of(k->key) != 0; }

static int vlan_comp(const void *a, const void *b) { return (int)u16_of(a) - (int)u16_of(b); }
static int vlan_equal(const void *a, const void *b) { return u16_of(a) == u16_of(b); }
/* 0 and 4095 are reserved VLAN ids. */
static int vlan_valid(const adb_key_val_t *k) { return k->key_len == 2 && u16_of(k->key) >= 1 && u16_of(k->key) <= 4094; }

static int port_comp(const void *a, const void *b) { return (int)u8_of(a) - (int)u8_of(b); }
static int port_equal(const void *a, const void *b) { return u8_of(a) == u8_of(b); }
static int port_valid(const adb_key_val_t *k) { return k->key_len == 1 && u8_of(k->key) >= 1; }

/* MAC addresses are 6 bytes: no default hash fits, so the type brings its
 * own (32-bit FNV-1a over the six bytes). */
static uint32_t mac_hash(const void *k)
{
    const uint8_t *b = k;
    uint32_t h = 2166136261u;
    int i;

    for (i = 0; i < 6; i++)
        h = (h ^ b[i]) * 16777619u;
    return h;
}
static int mac_comp(const void *a, const void *b) { return memcmp(a, b, 6); }
static int mac_equal(const void *a, const void *b) { return memcmp(a, b, 6) == 0; }
/* Group (multicast) addresses are never learned. */
static int mac_valid(const adb_key_val_t *k) { return k->key_len == 6 && (*(const uint8_t *)k->key & 1) == 0; }

/* One key as text, snprintf-style. */
typedef int (*key_fmt_fn)(char *out, size_t room, const void *key);

static int if_fmt(char *out, size_t room, const void *k) { return snprintf(out, room, "if%u", (unsigned)u32_of(k)); }
static int vlan_fmt(char *out, size_t room, const void *k) { return snprintf(out, room, "vlan%u", (unsigned)u16_of(k)); }
static int port_fmt(char *out, size_t room, const void *k) { return snprintf(out, room, "port%u", (unsigned)u8_of(k)); }
static int mac_fmt(char *out, size_t room, const void *k)
{
    const uint8_t *m = k;
    return snprintf(out, room, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

/* A key list as one text, keys separated by spaces (the delimiter set),
 * each key in at most max_len characters (the library's column width,
 * ADB_PRINT_WIDTH): a longer one is cut to max_len - 1 characters and '>',
 * so that a table shows it was cut (0: no limit). The text can be any
 * length, so it is taken from mtrack_alloc and the library releases it
 * (free_str 1); the delimiter set is static (0). An empty list (keys NULL)
 * is the empty text. */
static char *keys_to_str(adb_key_list_t *keys, uint32_t max_len, key_fmt_fn fmt, char **delim, int *free_delim,
                         int *free_str)
{
    static char space[] = " ";
    const adb_key_list_t *k;
    size_t len = 1, at = 0;
    char *text;

    for (k = keys; k != NULL; k = k->next) {
        size_t n = (size_t)fmt(NULL, 0, k->key);
        len += (max_len && n > max_len ? max_len : n) + 1;
    }
    text = mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_NONE, (uint32_t)len);
    if (text == NULL)
        return NULL;
    for (k = keys; k != NULL; k = k->next) {
        size_t n = (size_t)fmt(NULL, 0, k->key);
        if (max_len && n > max_len) {
            fmt(text + at, max_len, k->key); /* its first max_len - 1 characters */
            at += max_len - 1;
            text[at++] = '>';
        } else {
            at += (size_t)fmt(text + at, len - at, k->key);
        }
        if (k->next != NULL)
            text[at++] = ' ';
    }
    text[at] = '\0';
    *delim = space;
    *free_delim = 0;
    *free_str = 1;
    return text;
}

static char *if_keys(adb_key_list_t *keys, uint32_t max_len, char **delim, int *free_delim, int *free_str)
{
    return keys_to_str(keys, max_len, if_fmt, delim, free_delim, free_str);
}
static char *vlan_keys(adb_key_list_t *keys, uint32_t max_len, char **delim, int *free_delim, int *free_str)
{
    return keys_to_str(keys, max_len, vlan_fmt, delim, free_delim, free_str);
}
static char *port_keys(adb_key_list_t *keys, uint32_t max_len, char **delim, int *free_delim, int *free_str)
{
    return keys_to_str(keys, max_len, port_fmt, delim, free_delim, free_str);
}
static char *mac_keys(adb_key_list_t *keys, uint32_t max_len, char **delim, int *free_delim, int *free_str)
{
    return keys_to_str(keys, max_len, mac_fmt, delim, free_delim, free_str);
}

/* User data as text for dumps. One static buffer (free_str 0) is enough:
 * the library prints each text before it asks for the next. A dummy entry
 * holds no data. */
static char data_buf[96];

static char *if_data(void *d, int *free_str)
{
    const iface *i = d;
    *free_str = 0;
    if (i == NULL)
        return "  (dummy: no data)";
    snprintf(data_buf, sizeof data_buf, "  interface %s, mtu %u", i->name, i->mtu);
    return data_buf;
}
static char *vlan_data(void *d, int *free_str)
{
    const vlan *v = d;
    *free_str = 0;
    if (v == NULL)
        return "  (dummy: no data)";
    snprintf(data_buf, sizeof data_buf, "  vlan \"%s\"", v->name);
    return data_buf;
}
static char *port_data(void *d, int *free_str)
{
    const port *p = d;
    *free_str = 0;
    if (p == NULL)
        return "  (dummy: no data)";
    snprintf(data_buf, sizeof data_buf, "  port %s, %u Mb/s", p->label, p->mbps);
    return data_buf;
}
static char *mac_data(void *d, int *free_str)
{
    const station *s = d;
    *free_str = 0;
    if (s == NULL)
        return "  (dummy: no data)";
    snprintf(data_buf, sizeof data_buf, "  station %s", s->host);
    return data_buf;
}

/* Type names head the dumps and the tables' columns. */
static char *type_name(uint32_t type, uint32_t max_len, int *free_str)
{
    (void)max_len;
    *free_str = 0;
    switch (type) {
    case T_IFACE: return "Interfaces";
    case T_VLAN: return "VLANs";
    case T_PORT: return "Ports";
    case T_MAC: return "MAC addresses";
    default: return NULL;
    }
}

/* ==== Helpers ============================================================= */

static const char *status_name(int st)
{
    switch (st) {
    case ADB_OK: return "ADB_OK";
    case ADB_ERR_NOMEM: return "ADB_ERR_NOMEM";
    case ADB_ERR_INVALID: return "ADB_ERR_INVALID";
    case ADB_ERR_NOT_FOUND: return "ADB_ERR_NOT_FOUND";
    case ADB_ERR_EXISTS: return "ADB_ERR_EXISTS";
    case ADB_ERR_EXISTS_SAME: return "ADB_ERR_EXISTS_SAME";
    default: return "unknown status";
    }
}

/* 1 when st is the expected status; otherwise says what happened. */
static int expect(int st, int expected, const char *what)
{
    if (st == expected)
        return 1;
    fprintf(stderr, "device_db: %s: %s (%d), expected %s\n", what, status_name(st), st, status_name(expected));
    return 0;
}

#define CHECK(call, expected)                 \
    do {                                      \
        if (!expect((call), (expected), #call)) \
            return 1;                         \
    } while (0)

/* The library writes its tables and dumps straight to the descriptor, in
 * pieces that each end in a zero byte; stdio's buffer goes first. */
static int lib_fd(void)
{
    fflush(stdout);
    return STDOUT_FILENO;
}

static adb_key_val_t key_of(uint32_t type, uint32_t len, const void *bytes)
{
    adb_key_val_t k;
    k.type = type;
    k.key_len = len;
    k.key = bytes;
    return k;
}

/* A caller-built list of n key values: a counted header and its elements in
 * one block (the record ends in a flexible array). */
static adb_key_vals_t *key_vals_new(uint32_t n)
{
    adb_key_vals_t *kv = malloc(sizeof *kv + n * sizeof kv->vals[0]);
    if (kv != NULL)
        kv->num_vals = 0;
    return kv;
}

/* Prints " " and one key of a type, with the type's own renderer. */
static void print_key(uint32_t type, const void *key)
{
    char buf[32];
    switch (type) {
    case T_IFACE: if_fmt(buf, sizeof buf, key); break;
    case T_VLAN: vlan_fmt(buf, sizeof buf, key); break;
    case T_PORT: port_fmt(buf, sizeof buf, key); break;
    default: mac_fmt(buf, sizeof buf, key); break;
    }
    printf(" %s", buf);
}

/* Prints a query's key list: each key, and "(dummy)" for a key whose entry
 * held no data when the list was built. */
static void print_list(uint32_t type, const adb_key_list_t *list)
{
    if (list == NULL)
        printf(" (none)");
    for (; list != NULL; list = list->next) {
        print_key(type, list->key);
        if (list->user_data == NULL)
            printf("(dummy)");
    }
    printf("\n");
}

/* ==== What the component does ============================================ */

/* The types each type associates to. Only these forward directions can be
 * associated; the library records the backward side itself. */
static adb_ast_type_node_t if_to_vlan = {NULL, T_VLAN};
static adb_ast_type_node_t vlan_to_port = {NULL, T_PORT};
static adb_ast_type_node_t port_to_mac = {NULL, T_MAC};

/* The four types, one descriptor each; adb_new reads them only while it
 * builds a database. */
static const adb_key_type_t device_types[] = {
    /* Interfaces: few, looked up by ifindex: a hash table (default 4-byte hash). */
    {.type = T_IFACE, .key_len = 4, .equal_func = if_equal, .comp_func = if_comp, .ast_list = &if_to_vlan,
     .flags = ADB_HASHTABLE, .key_list_to_str_fn = if_keys, .data_to_str_fn = if_data,
     .type_to_str_fn = type_name, .key_is_valid_fn = if_valid},
    /* VLANs: shown in id order: a tree only (no equal_func needed). */
    {.type = T_VLAN, .key_len = 2, .equal_func = vlan_equal, .comp_func = vlan_comp, .ast_list = &vlan_to_port,
     .flags = ADB_TREE, .key_list_to_str_fn = vlan_keys, .data_to_str_fn = vlan_data,
     .type_to_str_fn = type_name, .key_is_valid_fn = vlan_valid},
    /* Ports: looked up and walked in order: both indexes. */
    {.type = T_PORT, .key_len = 1, .equal_func = port_equal, .comp_func = port_comp, .ast_list = &port_to_mac,
     .flags = ADB_HASHTABLE | ADB_TREE, .key_list_to_str_fn = port_keys, .data_to_str_fn = port_data,
     .type_to_str_fn = type_name, .key_is_valid_fn = port_valid},
    /* MAC addresses: many, looked up by address: a hash table with its own hash. */
    {.type = T_MAC, .key_len = 6, .hash_func = mac_hash, .equal_func = mac_equal, .comp_func = mac_comp,
     .flags = ADB_HASHTABLE, .key_list_to_str_fn = mac_keys, .data_to_str_fn = mac_data,
     .type_to_str_fn = type_name, .key_is_valid_fn = mac_valid},
};

static adb_t *new_device_db(void) { return adb_new(COUNT(device_types), device_types); }

static int insert_records(adb_t *db)
{
    adb_key_val_t k;
    size_t i;

    printf("== insert\n");
    for (i = 0; i < COUNT(ifaces); i++) {
        k = key_of(T_IFACE, 4, &ifaces[i].ifindex);
        CHECK(adb_insert(db, &k, (void *)&ifaces[i]), ADB_OK);
    }
    for (i = 0; i < COUNT(vlans); i++) {
        k = key_of(T_VLAN, 2, &vlans[i].vid);
        CHECK(adb_insert(db, &k, (void *)&vlans[i]), ADB_OK);
    }
    for (i = 0; i < COUNT(ports); i++) {
        k = key_of(T_PORT, 1, &ports[i].number);
        CHECK(adb_insert(db, &k, (void *)&ports[i]), ADB_OK);
    }
    for (i = 0; i < COUNT(stations); i++) {
        k = key_of(T_MAC, 6, stations[i].mac);
        CHECK(adb_insert(db, &k, (void *)&stations[i]), ADB_OK);
    }
    /* A key is stored once: the second insert is refused and says whether
     * the data held is the same; the key validator refuses bad keys. */
    k = key_of(T_PORT, 1, &ports[0].number);
    CHECK(adb_insert(db, &k, (void *)&ports[0]), ADB_ERR_EXISTS_SAME);
    CHECK(adb_insert(db, &k, (void *)&ports[1]), ADB_ERR_EXISTS);
    {
        static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        k = key_of(T_MAC, 6, broadcast);
        CHECK(adb_insert(db, &k, NULL), ADB_ERR_INVALID);
    }
    printf("%u entries: %u interfaces, %u VLANs, %u ports, %u MAC addresses\n", (unsigned)adb_get_size(db),
           (unsigned)adb_get_type_size(db, T_IFACE), (unsigned)adb_get_type_size(db, T_VLAN),
           (unsigned)adb_get_type_size(db, T_PORT), (unsigned)adb_get_type_size(db, T_MAC));
    return 0;
}

/* Associates from with n keys of one type in one call. */
static int associate(adb_t *db, const adb_key_val_t *from, uint32_t type, uint32_t len, const void *first,
                     size_t stride, uint32_t n)
{
    adb_key_vals_t *to = key_vals_new(n);
    uint32_t i;
    int st;

    if (to == NULL) {
        fprintf(stderr, "device_db: out of memory\n");
        return 1;
    }
    for (i = 0; i < n; i++)
        to->vals[to->num_vals++] = key_of(type, len, (const char *)first + i * stride);
    st = adb_associate(db, from, to);
    free(to);
    return expect(st, ADB_OK, "adb_associate") ? 0 : 1;
}

static int associate_records(adb_t *db)
{
    adb_key_val_t k;
    uint32_t n;
    size_t i;

    printf("\n== associate\n");
    for (i = 0; i < COUNT(ifaces); i++) {
        for (n = 0; ifaces[i].vlans[n] != 0; n++)
            ;
        k = key_of(T_IFACE, 4, &ifaces[i].ifindex);
        if (associate(db, &k, T_VLAN, 2, ifaces[i].vlans, sizeof ifaces[i].vlans[0], n))
            return 1;
    }
    for (i = 0; i < COUNT(vlans); i++) {
        for (n = 0; vlans[i].ports[n] != 0; n++)
            ;
        k = key_of(T_VLAN, 2, &vlans[i].vid);
        if (associate(db, &k, T_PORT, 1, vlans[i].ports, 1, n))
            return 1;
    }
    for (i = 0; i < COUNT(stations); i++) {
        k = key_of(T_PORT, 1, &stations[i].port);
        if (associate(db, &k, T_MAC, 6, stations[i].mac, sizeof stations[i].mac, 1))
            return 1;
    }
    /* Only declared directions can be associated: MAC -> port is not. */
    {
        adb_key_vals_t *to = key_vals_new(1);
        int st;
        if (to == NULL)
            return 1;
        to->vals[to->num_vals++] = key_of(T_PORT, 1, &ports[0].number);
        k = key_of(T_MAC, 6, stations[0].mac);
        st = adb_associate(db, &k, to);
        free(to);
        if (!expect(st, ADB_ERR_INVALID, "adb_associate MAC -> port"))
            return 1;
    }
    /* Port 5 was named by VLAN 10 but never inserted: it is a dummy, counted
     * by the size queries but not by the real ones. */
    printf("%u entries, %u real; ports: %u, %u real\n", (unsigned)adb_get_size(db), (unsigned)adb_get_real_size(db),
           (unsigned)adb_get_type_size(db, T_PORT), (unsigned)adb_get_real_type_size(db, T_PORT));
    return 0;
}

/* Forward, every associated type of one key: the ports of VLAN 10, as a
 * list and as the library's table of the same block. */
static int query_vlan_ports(adb_t *db)
{
    static const uint16_t office = 10;
    adb_key_val_t k = key_of(T_VLAN, 2, &office);
    adb_key_lists_t *lists = NULL;
    uint32_t i;

    CHECK(adb_get_association_all(db, &k, &lists, ADB_AST_FORWARD), ADB_OK);
    for (i = 0; i < lists->num_lists; i++) {
        printf("vlan10 ->");
        print_list(lists->lists[i].ast_type, lists->lists[i].key_list);
    }
    adb_print_ast_list(lib_fd(), db, lists);
    adb_destroy_key_lists(lists);
    return 0;
}

/* What a daemon does when it programs a VLAN into the switch: each member
 * port handed to a callback where the database holds it, nothing built or
 * freed, and a port that is named but not configured (a dummy) told apart
 * with its state and skipped. */
typedef struct {
    unsigned programmed, skipped;
} vlan_programming;

static int program_port(const void *peer_key, void *peer_data, uint32_t peer_is_real, void *param)
{
    vlan_programming *p = param;
    char buf[32];

    port_fmt(buf, sizeof buf, peer_key);
    if (!peer_is_real) {
        printf(" %s(not configured: skipped)", buf);
        p->skipped++;
        return 0;
    }
    printf(" %s(%s)", buf, ((const port *)peer_data)->label);
    p->programmed++;
    return 0;
}

static int program_vlan(adb_t *db)
{
    static const uint16_t office = 10;
    static const uint8_t five = 5;
    adb_key_val_t k = key_of(T_VLAN, 2, &office);
    vlan_programming p = {0, 0};
    uint32_t state = 0;

    printf("program vlan10:");
    CHECK(adb_for_each_association(db, &k, T_PORT, ADB_AST_FORWARD, program_port, &p), ADB_OK);
    printf("\n%u ports programmed, %u skipped\n", p.programmed, p.skipped);
    k = key_of(T_PORT, 1, &five);
    CHECK(adb_get_state(db, &k, &state), ADB_OK);
    printf("port5: %s\n", state == ADB_STATE_DUMMY ? "a dummy (named by a VLAN, never inserted)" : "real");
    return 0;
}

/* Backward, one type for several keys: the VLANs of ports 2 and 3. */
static int query_port_vlans(adb_t *db)
{
    static const uint8_t two_ports[2] = {2, 3};
    adb_key_lists_t *lists = NULL;
    adb_key_vals_t *keys = key_vals_new(2);
    uint32_t i;
    int st;

    if (keys == NULL)
        return 1;
    keys->vals[keys->num_vals++] = key_of(T_PORT, 1, &two_ports[0]);
    keys->vals[keys->num_vals++] = key_of(T_PORT, 1, &two_ports[1]);
    st = adb_get_association(db, T_VLAN, keys, &lists, ADB_AST_BACKWARD);
    free(keys);
    CHECK(st, ADB_OK);
    for (i = 0; i < lists->num_lists; i++) {
        /* Each list names the key it answers for. */
        printf("port%u <-", (unsigned)u8_of(lists->lists[i].key_val.key));
        print_list(T_VLAN, lists->lists[i].key_list);
    }
    adb_destroy_key_lists(lists);
    return 0;
}

/* The forwarding-table question, where was this station learned, and
 * lookups: a real key hands its data back; a dummy is not found. */
static int query_station(adb_t *db)
{
    static const uint8_t five = 5;
    adb_key_val_t k = key_of(T_MAC, 6, stations[2].mac);
    adb_key_lists_t *lists = NULL;
    void *data = NULL;

    CHECK(adb_get_association_all(db, &k, &lists, ADB_AST_BACKWARD), ADB_OK);
    printf("station");
    print_key(T_MAC, k.key);
    printf(" <-");
    print_list(lists->lists[0].ast_type, lists->lists[0].key_list);
    adb_destroy_key_lists(lists);

    CHECK(adb_find(db, &k, &data), ADB_OK);
    printf("find");
    print_key(T_MAC, k.key);
    printf(": %s, learned on port %u\n", ((const station *)data)->host, (unsigned)((const station *)data)->port);
    k = key_of(T_PORT, 1, &five);
    CHECK(adb_find(db, &k, &data), ADB_ERR_NOT_FOUND);
    printf("find port5: not found (a dummy holds no data)\n");
    return 0;
}

static int query(adb_t *db)
{
    printf("\n== query\n");
    return query_vlan_ports(db) || program_vlan(db) || query_port_vlans(db) || query_station(db);
}

/* Ordered walk of a tree-indexed type: dummies come too, with NULL data. */
static int walk(const adb_t *db, uint32_t type)
{
    const void *key;
    void *data;
    int st;

    printf("walk %s:", type == T_VLAN ? "VLANs" : "ports");
    for (st = adb_fwd_itr_get_first(db, type, &key, &data); st == ADB_OK;
         st = adb_fwd_itr_get_next(db, type, key, &key, &data)) {
        print_key(type, key);
        if (data == NULL)
            printf("(dummy)");
    }
    printf("\n");
    return expect(st, ADB_ERR_NOT_FOUND, "adb_fwd_itr_get_next (end of the walk)") ? 0 : 1;
}

static int tables(const adb_t *db)
{
    printf("\n== association tables\n");
    adb_print_all_ast_for_type(lib_fd(), db, T_IFACE, ADB_AST_FORWARD);
    adb_print_all_ast_for_type(lib_fd(), db, T_VLAN, ADB_AST_FORWARD);
    adb_print_all_ast_for_type(lib_fd(), db, T_VLAN, ADB_AST_BACKWARD);
    adb_print_all_ast_for_type(lib_fd(), db, T_PORT, ADB_AST_FORWARD);
    return 0;
}

/* The daemon's switch driver: it reprograms the hardware when a port
 * leaves a VLAN, an interface stops routing one or a station is forgotten.
 * The library calls it after each change, the implicit ones too (a remove
 * takes its associations with it), with the database sound: it may read it,
 * not change it. The keys are valid during the call only. */
static void program_hardware(const adb_change_t *c, void *param)
{
    const adb_t *db = param;
    uint32_t left = 0;

    if (c->what == ADB_CHANGE_DEASSOCIATE && c->key.type == T_VLAN) {
        adb_get_association_count(db, &c->key, T_PORT, ADB_AST_FORWARD, &left);
        printf("  hw: port %u left VLAN %u (%u ports left in it)\n", (unsigned)u8_of(c->peer.key),
               (unsigned)u16_of(c->key.key), (unsigned)left);
    } else if (c->what == ADB_CHANGE_DEASSOCIATE && c->key.type == T_IFACE) {
        printf("  hw: interface %u stops routing VLAN %u\n", (unsigned)u32_of(c->key.key),
               (unsigned)u16_of(c->peer.key));
    } else if (c->what == ADB_CHANGE_DEASSOCIATE && c->key.type == T_PORT) {
        printf("  hw: station");
        print_key(T_MAC, c->peer.key);
        printf(" forgotten on port %u\n", (unsigned)u8_of(c->key.key));
    } else if (c->what == ADB_CHANGE_REMOVE) {
        printf("  hw:");
        print_key(c->key.type, c->key.key);
        printf(" removed\n");
    }
}

static int remove_records(adb_t *db)
{
    static const uint8_t three = 3, five = 5;
    static const uint16_t guest = 30, voice = 20;
    adb_key_val_t k;
    adb_key_vals_t *keys;
    void *data = NULL;
    int st;

    printf("\n== remove (the switch driver's change hook prints what it programs)\n");
    CHECK(adb_set_change_hook(db, program_hardware, db), ADB_OK);
    /* Without back: port 3 goes, with its own associations to MACs, but
     * VLANs 10 and 20 still name it, so it stays as a dummy. */
    k = key_of(T_PORT, 1, &three);
    CHECK(adb_remove(db, &k, &data, 0), ADB_OK);
    printf("removed port3 (%s) without back; ", ((const port *)data)->label);
    if (walk(db, T_PORT))
        return 1;

    /* With back: VLAN 30 goes, and interface 2 no longer names it. */
    k = key_of(T_VLAN, 2, &guest);
    CHECK(adb_remove(db, &k, &data, 1), ADB_OK);
    printf("removed vlan30 (%s) with back; ", ((const vlan *)data)->name);
    if (walk(db, T_VLAN))
        return 1;

    /* A dummy removed with back: the associations to it go, and so does it. */
    k = key_of(T_PORT, 1, &five);
    CHECK(adb_remove(db, &k, &data, 1), ADB_OK);
    printf("removed port5 with back: data %s; ", data == NULL ? "none" : "?");
    if (walk(db, T_PORT))
        return 1;
    CHECK(adb_remove(db, &k, &data, 1), ADB_ERR_NOT_FOUND);

    /* Voice moves off interface 1: only that association goes. */
    keys = key_vals_new(1);
    if (keys == NULL)
        return 1;
    keys->vals[keys->num_vals++] = key_of(T_VLAN, 2, &voice);
    k = key_of(T_IFACE, 4, &ifaces[0].ifindex);
    st = adb_deassociate(db, &k, keys);
    free(keys);
    CHECK(st, ADB_OK);
    printf("deassociated if1 -> vlan20\n");
    CHECK(adb_set_change_hook(db, NULL, NULL), ADB_OK);
    printf("%u entries, %u real\n", (unsigned)adb_get_size(db), (unsigned)adb_get_real_size(db));
    return 0;
}

/* Copies the real entries of db into copy through a chunk table of at most
 * 3 elements per chunk, imported two chunks at a time (as a component
 * hands them over in bounded messages). */
static int export_import(const adb_t *db, adb_t *copy)
{
    adb_array_t *chunks = NULL;
    uint32_t num_chunks = 0, c, e, run;

    printf("\n== export in chunks of 3, import two chunks at a time\n");
    printf("chunks needed: %u\n", (unsigned)adb_calc_num_chunks(db, 3));
    CHECK(adb_to_array_chunks(db, &chunks, &num_chunks, 3), ADB_OK);
    for (c = 0; c < num_chunks; c++) {
        printf("chunk %u: type %u,", (unsigned)c, (unsigned)chunks[c].type);
        for (e = 0; e < chunks[c].num_elems; e++)
            print_key(chunks[c].type, chunks[c].elems[e].key);
        printf("\n");
    }
    for (c = 0; c < num_chunks; c += run) {
        run = num_chunks - c < 2 ? num_chunks - c : 2;
        if (!expect(adb_from_array_chunks(copy, chunks + c, run), ADB_OK, "adb_from_array_chunks")) {
            adb_destroy_array_chunk(chunks, num_chunks);
            return 1;
        }
    }
    /* Each element carries its own outcome. */
    for (c = 0; c < num_chunks; c++)
        for (e = 0; e < chunks[c].num_elems; e++)
            if (!expect((int)chunks[c].elems[e].status, ADB_OK, "element status")) {
                adb_destroy_array_chunk(chunks, num_chunks);
                return 1;
            }
    /* The keys were copied: the table can go now. */
    CHECK(adb_destroy_array_chunk(chunks, num_chunks), ADB_OK);
    printf("copy: %u entries, %u real (associations are not exported)\n", (unsigned)adb_get_size(copy),
           (unsigned)adb_get_real_size(copy));
    return 0;
}

/* The library's integrity check of each database, then its statistics per
 * type, whose bytes add up to what the tracker below counts for the two
 * databases, less their two database blocks. (The index bytes, held by the
 * tree layer and GLib, depend on how those were built; they are not shown.) */
static int check_and_stats(const adb_t *const dbs[2])
{
    static const char *const names[2] = {"database", "copy"};
    adb_type_stats_t st[4];
    unsigned long sum = 0, tracked = 0;
    uint32_t faults = 0, i, k;

    printf("\n== integrity check and statistics per type\n");
    printf("  %-9s %-13s %5s %5s %5s %5s %8s\n", "", "type", "real", "dummy", "fwd", "bwd", "bytes");
    for (i = 0; i < 2; i++) {
        if (!expect(adb_check(dbs[i], &faults), ADB_OK, "adb_check") ||
            !expect(adb_get_stats(dbs[i], st, 4), ADB_OK, "adb_get_stats"))
            return 1;
        printf("  %s: %u faults\n", names[i], (unsigned)faults);
        for (k = 0; k < adb_num_types(dbs[i]); k++) {
            int free_name = 0;
            printf("  %-9s %-13s %5u %5u %5u %5u %8lu\n", "", type_name(st[k].type, ADB_PRINT_WIDTH, &free_name),
                   (unsigned)st[k].real, (unsigned)st[k].dummy, (unsigned)st[k].fwd_records,
                   (unsigned)st[k].bwd_records, (unsigned long)st[k].bytes);
            sum += (unsigned long)st[k].bytes;
        }
        if (faults != 0)
            return 1;
    }
    for (k = 0; k <= ADB_MEM_MAX; k++)
        if (k != ADB_MEM_adb_t)
            tracked += host_tracker_count_of(k)->bytes;
    printf("  bytes of both: %lu by the statistics, %lu by the tracker (less the database blocks)\n", sum, tracked);
    return sum == tracked ? 0 : 1;
}

/* The type list is a copy for the caller, released with mtrack_free. */
static int print_types(const adb_t *db)
{
    uint32_t num_types = 0, *types = NULL, i;

    if (!expect(adb_get_all_types(db, &num_types, &types), ADB_OK, "adb_get_all_types"))
        return 1;
    printf("types:");
    for (i = 0; i < num_types; i++) {
        int free_name = 0;
        printf(" %u=%s", (unsigned)types[i], type_name(types[i], ADB_PRINT_WIDTH, &free_name));
    }
    printf("\n");
    mtrack_free(types);
    return 0;
}

/* The association graph as Graphviz text, into a file of its own. */
static int write_graph(const adb_t *db, const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);

    if (fd < 0) {
        perror(path);
        return 1;
    }
    adb_dump_dot(fd, db, 0);
    if (close(fd) != 0) {
        perror(path);
        return 1;
    }
    return 0;
}

/* What the component does, step by step; 0 when every step went as
 * expected. graph: where to write the association graph, or NULL. */
static int run(adb_t *db, adb_t *copy, const char *graph)
{
    if (print_types(db) || insert_records(db) || associate_records(db) || query(db))
        return 1;
    if (graph != NULL && write_graph(db, graph))
        return 1;
    printf("\n== ordered walks\n");
    if (walk(db, T_VLAN) || walk(db, T_PORT) || tables(db) || remove_records(db) || tables(db))
        return 1;
    printf("\n== dump of the database\n");
    adb_dump_db(lib_fd(), db, 0);
    if (export_import(db, copy))
        return 1;
    printf("\n== dump of the copy's real VLANs\n");
    adb_dump_adb_type(lib_fd(), copy, T_VLAN, 1);
    {
        const adb_t *const both[2] = {db, copy};
        return check_and_stats(both);
    }
}

int main(int argc, char **argv)
{
    adb_t *db, *copy;
    int failed = 1;

    if (argc > 2) {
        fprintf(stderr, "usage: %s [GRAPH_FILE]\n", argv[0]);
        return 2;
    }
    printf("device_db: a switch-router's interfaces, VLANs, ports and MAC addresses\n");
    /* The tracker is bound before main runs, or never: its entry points
     * must be in the executable's dynamic symbol table (-rdynamic). */
    if (!use_mtrack) {
        fprintf(stderr, "device_db: the library did not bind this program's memory tracker\n");
        return 1;
    }

    db = new_device_db();
    copy = new_device_db();
    if (db == NULL || copy == NULL)
        fprintf(stderr, "device_db: adb_new failed\n");
    else
        failed = run(db, copy, argc == 2 ? argv[1] : NULL);

    host_tracker_print(stdout, "with both databases");
    if (copy != NULL && !expect(adb_destroy(copy), ADB_OK, "adb_destroy"))
        failed = 1;
    if (db != NULL && !expect(adb_destroy(db), ADB_OK, "adb_destroy"))
        failed = 1;
    if (host_tracker_print(stdout, "after adb_destroy") != 0) {
        fprintf(stderr, "device_db: the library still holds memory\n");
        failed = 1;
    }
    return failed;
}
