#include <adb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Keys of both types are uint32_t numbers, 4 bytes. */
static int comp(const void *a, const void *b)
{
    uint32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (x > y) - (x < y);
}
static int equal(const void *a, const void *b) { return comp(a, b) == 0; }
static int valid(const adb_key_val_t *k) { return k->key_len == 4; }

enum { VLAN = 1, PORT = 2 };

int main(void)
{
    static adb_ast_type_node_t to_port = { NULL, PORT }; /* VLANs associate to ports */
    adb_key_type_t types[] = {
        { .type = VLAN, .key_len = 4, .equal_func = equal, .comp_func = comp,
          .ast_list = &to_port, .flags = ADB_HASHTABLE | ADB_TREE, .key_is_valid_fn = valid },
        { .type = PORT, .key_len = 4, .equal_func = equal, .comp_func = comp,
          .flags = ADB_HASHTABLE, .key_is_valid_fn = valid },
    };
    uint32_t vlan = 10, ports[] = { 3, 1 };
    adb_key_val_t k = { VLAN, 4, &vlan };
    adb_key_vals_t *members;
    adb_key_lists_t *lists;
    const adb_key_list_t *p;
    adb_t *db = adb_new(2, types);
    int st;

    if (db == NULL)
        return 1;
    st = adb_insert(db, &k, "office"); /* the data pointer is ours; never read */

    /* A counted list of keys: the header and its elements in one block. */
    members = malloc(sizeof *members + 2 * sizeof members->vals[0]);
    if (st == ADB_OK && members != NULL) {
        members->num_vals = 2;
        members->vals[0] = (adb_key_val_t){ PORT, 4, &ports[0] };
        members->vals[1] = (adb_key_val_t){ PORT, 4, &ports[1] };
        st = adb_associate(db, &k, members); /* ports 3 and 1 are born as dummies */
    }
    free(members);

    if (st == ADB_OK)
        st = adb_get_association_all(db, &k, &lists, ADB_AST_FORWARD);
    if (st == ADB_OK) {
        printf("VLAN %u has ports:", (unsigned)vlan);
        for (p = lists->lists[0].key_list; p != NULL; p = p->next) /* ascending */
            printf(" %u", (unsigned)*(const uint32_t *)p->key);
        printf("\n");
        adb_destroy_key_lists(lists);
    } else {
        fprintf(stderr, "status %d\n", st);
    }
    adb_destroy(db);
    return st == ADB_OK ? 0 : 1;
}
