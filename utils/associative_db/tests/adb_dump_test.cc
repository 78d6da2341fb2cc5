// Dumps and association tables: the exact bytes written to a descriptor.
//
// Output is read back from a memfd. Every piece the library writes ends in a
// zero byte; in expected texts (tests/expected/*.txt) each zero byte is shown
// as the two characters ^@, so a file reads as the pieces in order, each
// followed by ^@. Run the tests with ADB_UPDATE_EXPECTED=1 to rewrite the
// files from the library's output (then review the diff).
#include "fixture.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Reports = std::vector<std::string>;

// What was written to a memfd, taken piece by piece.
class Sink {
 public:
    Sink() : fd_(memfd_create("adb_dump_test", 0)) { EXPECT_GE(fd_, 0); }
    ~Sink() { close(fd_); }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    int fd() const { return fd_; }

    // The bytes written since the last take(), and start afresh.
    std::string take()
    {
        struct stat st;
        EXPECT_EQ(fstat(fd_, &st), 0);
        std::string out(static_cast<size_t>(st.st_size), '\0');
        EXPECT_EQ(pread(fd_, &out[0], out.size(), 0), static_cast<ssize_t>(out.size()));
        EXPECT_EQ(ftruncate(fd_, 0), 0);
        lseek(fd_, 0, SEEK_SET);
        return out;
    }
    // The same with every zero byte shown as ^@.
    std::string visible()
    {
        std::string out;
        for (char c : take()) {
            if (c == '\0')
                out += "^@";
            else
                out += c;
        }
        return out;
    }

 private:
    int fd_;
};

// The pieces of an output: the texts between the zero bytes (each must end
// with one).
[[maybe_unused]] std::vector<std::string> pieces(const std::string &bytes)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t z = bytes.find('\0', at);
        if (z == std::string::npos) {
            ADD_FAILURE() << "output does not end with a zero byte";
            break;
        }
        out.push_back(bytes.substr(at, z - at));
        at = z + 1;
    }
    return out;
}

// Compares with tests/expected/<name>, or rewrites it under ADB_UPDATE_EXPECTED.
void expect_text(const std::string &name, const std::string &actual)
{
    const std::string path = std::string(ADB_EXPECTED_DIR) + "/" + name;
    if (std::getenv("ADB_UPDATE_EXPECTED")) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(actual, want.str()) << "differs from " << path;
}

// A tracked copy of s, for callbacks that hand their text over for release.
char *tracked(const std::string &s)
{
    char *p = static_cast<char *>(mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_void, uint32_t(s.size() + 1)));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Fixed data pointers, so %p prints the same on every run and word size.
void *data(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Counted key values for association calls.
struct KeyVals {
    uint32_t num_vals;
    adb_key_val_t vals[4];
    const adb_key_vals_t *get() const { return reinterpret_cast<const adb_key_vals_t *>(this); }
};
static_assert(offsetof(KeyVals, vals) == offsetof(adb_key_vals_t, vals), "key value list layout");

// ---- A realistic database: interfaces, VLANs and ports -------------------
//
// Interfaces (16-byte names, hash table and tree) associate to VLANs and
// ports; VLANs (16-bit ids, tree) associate to ports; ports (32-bit numbers,
// hash table) are associated to from both. Each type renders its key lists
// with a delimiter set of its own and hands its pieces over differently.

constexpr uint32_t IF = 1, VLAN = 2, PORT = 3;

struct IfName {
    char name[16];
};

std::string if_str(const void *key) { return static_cast<const IfName *>(key)->name; }
std::string vlan_str(const void *key)
{
    uint16_t v;
    std::memcpy(&v, key, 2);
    return "VLAN " + std::to_string(v);
}
std::string port_str(const void *key)
{
    uint32_t p;
    std::memcpy(&p, key, 4);
    return "port-" + std::to_string(p);
}

std::string join(const adb_key_list_t *keys, std::string (*one)(const void *), const char *sep)
{
    std::string s;
    for (; keys; keys = keys->next)
        s += one(keys->key) + sep;
    return s;
}

// Interfaces: one name per line; the text is handed over, the set is static.
char *if_list(adb_key_list_t *keys, uint32_t, char **delim, int *free_delim, int *free_str)
{
    static char nl[] = "\n";
    *delim = nl;
    *free_delim = 0;
    *free_str = 1;
    return tracked(join(keys, if_str, "\n"));
}
// VLANs: "VLAN 10;VLAN 20;", both pieces handed over.
char *vlan_list(adb_key_list_t *keys, uint32_t, char **delim, int *free_delim, int *free_str)
{
    *delim = tracked(";");
    *free_delim = 1;
    *free_str = 1;
    return tracked(join(keys, vlan_str, ";"));
}
// Ports: separated by spaces and commas, from static storage.
char *port_list(adb_key_list_t *keys, uint32_t, char **delim, int *free_delim, int *free_str)
{
    static char text[256];
    static char set[] = ", ";
    std::snprintf(text, sizeof(text), "%s", join(keys, port_str, ", ").c_str());
    *delim = set;
    *free_delim = 0;
    *free_str = 0;
    return text;
}

char *type_names(uint32_t type, uint32_t, int *free_str)
{
    static char names[][16] = {"", "Interfaces", "VLANs", "Ports"};
    *free_str = 0;
    return type < 4 ? names[type] : nullptr;
}

// Interface data: several lines from static storage.
char *if_data(void *user_data, int *)
{
    static char eth0[] = "mtu 1500\nadmin up", eth1[] = "mtu 9000\nadmin down", lo[] = "mtu 65536\nloopback";
    return user_data == data(0x1001) ? eth0 : user_data == data(0x1002) ? eth1 : lo;
}
// VLAN data: handed over; a dummy (no data) does not render.
char *vlan_data(void *user_data, int *free_str)
{
    if (!user_data)
        return nullptr;
    *free_str = 1;
    return tracked(user_data == data(0x2001) ? "name office" : "name lab");
}

uint32_t if_hash(const void *key)
{
    uint32_t h = 2166136261u;
    const unsigned char *p = static_cast<const unsigned char *>(key);
    for (int i = 0; i < 16; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}
int if_comp(const void *a, const void *b) { return std::memcmp(a, b, 16); }
int if_equal(const void *a, const void *b) { return if_comp(a, b) == 0; }
int u16_comp(const void *a, const void *b)
{
    uint16_t x, y;
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    return x < y ? -1 : x > y;
}
int any_valid(const adb_key_val_t *) { return 1; }

class Network : public fx::WithDb {
 protected:
    void SetUp() override
    {
        fx::NoLeaks::SetUp();
        adb_ast_type_node_t if_to[2] = {{&if_to[1], VLAN}, {nullptr, PORT}};
        adb_ast_type_node_t vlan_to = {nullptr, PORT};
        adb_key_type_t descs[3] = {};
        descs[0] = {IF, 16, if_hash, if_equal, if_comp, if_to, ADB_HASHTABLE | ADB_TREE,
                    if_list, if_data, type_names, any_valid};
        descs[1] = {VLAN, 2, nullptr, nullptr, u16_comp, &vlan_to, ADB_TREE,
                    vlan_list, vlan_data, type_names, any_valid};
        descs[2] = {PORT, 4, nullptr, fx::u32_equal, fx::u32_comp, nullptr, ADB_HASHTABLE,
                    port_list, nullptr, type_names, any_valid};
        db_ = adb_new(3, descs);
        ASSERT_NE(db_, nullptr);

        insert(if_kv(eth0), data(0x1001));
        insert(if_kv(eth1), data(0x1002));
        insert(if_kv(lo), data(0x1003));
        insert(vlan_kv(vlan[0]), data(0x2001));
        insert(vlan_kv(vlan[1]), data(0x2002));
        for (int i = 0; i < 3; i++)
            insert(port_kv(port[i]), data(0x3001 + i));
        // eth0: VLANs 10 and 20, ports 1 and 2; eth1: VLAN 30 and port 9,
        // both born as dummies; VLAN 10: ports 1 and 2; VLAN 20: port 2.
        associate(if_kv(eth0), {vlan_kv(vlan[0]), vlan_kv(vlan[1]), port_kv(port[0]), port_kv(port[1])});
        associate(if_kv(eth1), {vlan_kv(vlan[2]), port_kv(port[3])});
        associate(vlan_kv(vlan[0]), {port_kv(port[0]), port_kv(port[1])});
        associate(vlan_kv(vlan[1]), {port_kv(port[1])});
        ASSERT_EQ(reports::joined(), "");
    }

    static adb_key_val_t if_kv(const IfName &n) { return {IF, 16, &n}; }
    static adb_key_val_t vlan_kv(const uint16_t &v) { return {VLAN, 2, &v}; }
    static adb_key_val_t port_kv(const uint32_t &p) { return {PORT, 4, &p}; }

    void insert(adb_key_val_t kv, void *d) { ASSERT_EQ(adb_insert(db_, &kv, d), ADB_OK); }
    void associate(adb_key_val_t kv, std::initializer_list<adb_key_val_t> to)
    {
        KeyVals kvs{};
        for (const adb_key_val_t &t : to)
            kvs.vals[kvs.num_vals++] = t;
        ASSERT_EQ(adb_associate(db_, &kv, kvs.get()), ADB_OK);
    }

    const IfName eth0{"eth0"}, eth1{"eth1"}, lo{"lo"};
    const uint16_t vlan[3] = {10, 20, 30};
    const uint32_t port[4] = {1, 2, 3, 9};
    Sink out;
};

// The dummy VLAN 30 has no data to render: reported once per record.
const char *const kVlanDataFails = "adb_print_user_data: Wrong key string returned\n";

TEST_F(Network, EveryDumpAndTableMatchesItsExpectedText)
{
    struct {
        const char *file;
        std::function<void()> print;
        Reports reports;
    } cases[] = {
        {"network_dump_db.txt", [&] { adb_dump_db(out.fd(), db_, 0); }, {kVlanDataFails}},
        {"network_dump_db_real.txt", [&] { adb_dump_db(out.fd(), db_, 1); }, {}},
        {"network_dump_vlans.txt", [&] { adb_dump_adb_type(out.fd(), db_, VLAN, 0); }, {kVlanDataFails}},
        {"network_dump_key_eth1.txt", [&] {
             adb_key_val_t k = if_kv(eth1);
             adb_dump_key(out.fd(), db_, &k, 0);
         }, {}},
        {"network_ast_interfaces_fwd.txt", [&] { adb_print_all_ast_for_type(out.fd(), db_, IF, ADB_AST_FORWARD); }, {}},
        {"network_ast_interfaces_bwd.txt", [&] { adb_print_all_ast_for_type(out.fd(), db_, IF, ADB_AST_BACKWARD); }, {}},
        {"network_ast_vlans_fwd.txt", [&] { adb_print_all_ast_for_type(out.fd(), db_, VLAN, ADB_AST_FORWARD); }, {}},
        {"network_ast_vlans_bwd.txt", [&] { adb_print_all_ast_for_type(out.fd(), db_, VLAN, ADB_AST_BACKWARD); }, {}},
        {"network_ast_ports_bwd.txt", [&] { adb_print_all_ast_for_type(out.fd(), db_, PORT, ADB_AST_BACKWARD); }, {}},
        {"network_ast_list_per_key.txt", [&] {
             // The ports of each interface, as a per-key block.
             KeyVals kvs{3, {if_kv(eth0), if_kv(eth1), if_kv(lo)}};
             adb_key_lists_t *lists = nullptr;
             ASSERT_EQ(adb_get_association(db_, PORT, kvs.get(), &lists, ADB_AST_FORWARD), ADB_OK);
             adb_print_ast_list(out.fd(), db_, lists);
             adb_destroy_key_lists(lists);
         }, {}},
        {"network_ast_list_all_types.txt", [&] {
             // What points at port 2, as an all-types block.
             adb_key_val_t k = port_kv(port[1]);
             adb_key_lists_t *lists = nullptr;
             ASSERT_EQ(adb_get_association_all(db_, &k, &lists, ADB_AST_BACKWARD), ADB_OK);
             adb_print_ast_list(out.fd(), db_, lists);
             adb_destroy_key_lists(lists);
         }, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        reports::clear();
        long blocks = fake_tracker::live_total();
        c.print();
        expect_text(c.file, out.visible());
        EXPECT_EQ(reports::all(), c.reports);
        EXPECT_EQ(fake_tracker::live_total(), blocks);
    }
}

}  // namespace
