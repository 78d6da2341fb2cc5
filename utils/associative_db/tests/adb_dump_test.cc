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
#include <map>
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
std::vector<std::string> pieces(const std::string &bytes)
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
    return "port-" + std::to_string(fx::u32_at(key));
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

class Network : public fx::DbFixture {
 protected:
    void SetUp() override
    {
        fx::NoLeaks::SetUp();
        adb_ast_type_node_t if_to[2] = {{&if_to[1], VLAN}, {nullptr, PORT}};
        adb_ast_type_node_t vlan_to = {nullptr, PORT};
        std::vector<adb_key_type_t> descs(3);
        descs[0] = {IF, 16, if_hash, if_equal, if_comp, if_to, ADB_HASHTABLE | ADB_TREE,
                    if_list, if_data, type_names, any_valid};
        descs[1] = {VLAN, 2, nullptr, nullptr, u16_comp, &vlan_to, ADB_TREE,
                    vlan_list, vlan_data, type_names, any_valid};
        descs[2] = {PORT, 4, nullptr, fx::u32_equal, fx::u32_comp, nullptr, ADB_HASHTABLE,
                    port_list, nullptr, type_names, any_valid};
        ASSERT_NO_FATAL_FAILURE(make(std::move(descs)));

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
        {"network_ast_ports_fwd.txt", [&] { adb_print_all_ast_for_type(out.fd(), db_, PORT, ADB_AST_FORWARD); }, {}},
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


// ---- Scripted renderers ---------------------------------------------------
//
// Types 1 to 3 render their key lists as the Style of their type says, from
// the test's own storage (nothing is allocated, so allocation counts are the
// library's alone). Keys are u32, shown in decimal or by a label.

struct Style {
    std::string sep = ",";                  // between keys in the text
    std::string delim = ",";                // the delimiter set handed back
    bool no_delim = false;                  // hand back no set
    bool no_text = false;                   // fail: return NULL
    std::map<uint32_t, std::string> label;  // key -> text instead of its number
    std::string text;                       // storage of the last text
};
Style style[4];
std::map<uint32_t, std::string> type_name_of;  // missing: "Type <n>"
std::map<uint32_t, bool> name_fails;           // type -> NULL name
std::string data_text;                         // what data_to_str_fn renders
bool data_fails = false;

template <int T>
char *scripted_list(adb_key_list_t *keys, uint32_t, char **delim, int *free_delim, int *free_str)
{
    Style &st = style[T];
    *free_delim = 0;
    *free_str = 0;
    *delim = st.no_delim ? nullptr : &st.delim[0];
    if (st.no_text)
        return nullptr;
    st.text.clear();
    for (; keys; keys = keys->next) {
        const uint32_t k = fx::u32_at(keys->key);
        auto l = st.label.find(k);
        st.text += (l != st.label.end() ? l->second : std::to_string(k)) + st.sep;
    }
    return &st.text[0];
}

char *scripted_name(uint32_t type, uint32_t, int *free_str)
{
    static std::string storage;
    *free_str = 0;
    if (name_fails[type])
        return nullptr;
    auto n = type_name_of.find(type);
    storage = n != type_name_of.end() ? n->second : "Type " + std::to_string(type);
    return &storage[0];
}

char *scripted_data(void *, int *free_str)
{
    *free_str = 0;
    return data_fails ? nullptr : &data_text[0];
}

// A hand-built key-list block (adb_key_lists_t) of n elements.
class Block {
 public:
    explicit Block(uint32_t n) : words_((sizeof(adb_key_lists_t) + n * sizeof(adb_ast_list_t)) / 8 + 1, 0)
    {
        get()->num_lists = n;
    }
    adb_key_lists_t *get() { return reinterpret_cast<adb_key_lists_t *>(words_.data()); }
    adb_ast_list_t &at(uint32_t i) { return get()->lists[i]; }

 private:
    std::vector<uint64_t> words_;
};

// Puts text at pos of a line, without growing it.
void put_at(std::string &l, size_t pos, const std::string &text)
{
    if (pos < l.size())
        l.replace(pos, std::min(text.size(), l.size() - pos), text.substr(0, l.size() - pos));
}
// A table line: texts placed at their positions over `len` spaces (later
// ones overwrite), then the newline and the piece's zero byte.
std::string line(size_t len, std::initializer_list<std::pair<size_t, std::string>> at)
{
    std::string l(len, ' ');
    for (const auto &a : at)
        put_at(l, a.first, a.second);
    return l + "\n" + std::string(1, '\0');
}
std::string dashes(size_t n) { return std::string(n, '-'); }

class Printing : public fx::DbFixture {
 protected:
    void SetUp() override
    {
        fx::NoLeaks::SetUp();
        for (Style &st : style)
            st = Style{};
        type_name_of.clear();
        name_fails.clear();
        data_text = "data";
        data_fails = false;
    }
    void TearDown() override
    {
        if (all_)
            adb_destroy_key_lists(all_);
        fx::WithDb::TearDown();
    }
    // Types 1..n with scripted renderers; ast[i] lists type i+1's
    // associated types.
    void make(std::vector<uint32_t> flags, std::vector<std::vector<uint32_t>> ast = {})
    {
        if (db_)
            adb_destroy(db_);
        ast.resize(flags.size());
        store_.assign(flags.size(), {});
        std::vector<adb_key_type_t> descs;
        adb_key_list_to_str_fn_t lists[] = {scripted_list<1>, scripted_list<2>, scripted_list<3>};
        for (uint32_t i = 0; i < flags.size(); i++) {
            std::vector<adb_ast_type_node_t> &nodes = store_[i];
            nodes.assign(ast[i].size(), adb_ast_type_node_t{});
            for (size_t n = 0; n < nodes.size(); n++)
                nodes[n] = {n + 1 < nodes.size() ? &nodes[n + 1] : nullptr, ast[i][n]};
            adb_key_type_t d = fx::desc(i + 1, flags[i], nodes.empty() ? nullptr : nodes.data());
            d.key_list_to_str_fn = i < 3 ? lists[i] : fx::u32_list_to_str;
            d.type_to_str_fn = scripted_name;
            d.data_to_str_fn = scripted_data;
            descs.push_back(d);
        }
        fx::DbFixture::make(std::move(descs));
    }
    adb_sub_cont_t *sc(uint32_t type) { return &db_->sub_cont[type - 1]; }
    void insert(uint32_t type, const uint32_t &key, void *d = data(0x1))
    {
        adb_key_val_t kv = fx::kv(type, &key);
        ASSERT_EQ(adb_insert(db_, &kv, d), ADB_OK);
    }
    void associate(uint32_t type, const uint32_t &key, uint32_t to_type, std::initializer_list<const uint32_t *> to)
    {
        KeyVals kvs{};
        for (const uint32_t *t : to)
            kvs.vals[kvs.num_vals++] = fx::kv(to_type, t);
        adb_key_val_t kv = fx::kv(type, &key);
        ASSERT_EQ(adb_associate(db_, &kv, kvs.get()), ADB_OK);
    }
    // Prints the per-key block of (type, key) -> its keys of to_type.
    void print_per_key(uint32_t type, const uint32_t &key, uint32_t to_type)
    {
        KeyVals kvs{1, {fx::kv(type, &key)}};
        adb_key_lists_t *lists = nullptr;
        ASSERT_EQ(adb_get_association(db_, to_type, kvs.get(), &lists, ADB_AST_FORWARD), ADB_OK);
        reports::clear();
        adb_print_ast_list(out.fd(), db_, lists);
        adb_destroy_key_lists(lists);
    }
    // Prints the all-types block of (type, key) in direction.
    void print_all_types(uint32_t type, const uint32_t &key, uint32_t direction = ADB_AST_FORWARD)
    {
        adb_key_val_t kv = fx::kv(type, &key);
        adb_key_lists_t *lists = nullptr;
        ASSERT_EQ(adb_get_association_all(db_, &kv, &lists, direction), ADB_OK);
        reports::clear();
        adb_print_ast_list(out.fd(), db_, lists);
        adb_destroy_key_lists(lists);
    }

    // The all-types block of (1, key), kept until the next call.
    const adb_key_lists_t *all(const uint32_t &key)
    {
        if (all_)
            adb_destroy_key_lists(all_);
        all_ = nullptr;
        adb_key_val_t kv = fx::kv(1, &key);
        EXPECT_EQ(adb_get_association_all(db_, &kv, &all_, ADB_AST_FORWARD), ADB_OK);
        reports::clear();
        return all_;
    }

    std::vector<std::vector<adb_ast_type_node_t>> store_;
    adb_key_lists_t *all_ = nullptr;
    Sink out;
    const uint32_t k[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

// ---- Dumps -----------------------------------------------------------------

TEST_F(Printing, DumpLayouts)
{
    struct {
        const char *file;
        uint32_t flags, real_only;
        size_t pieces;
    } cases[] = {
        {"dump_empty_tree.txt", ADB_TREE, 0, 5},
        {"dump_tree_all.txt", ADB_TREE, 0, 7},
        {"dump_tree_real.txt", ADB_TREE, 1, 6},
        {"dump_hash_all.txt", ADB_HASHTABLE, 0, 7},
        {"dump_hash_real.txt", ADB_HASHTABLE, 1, 6},
        {"dump_both_all.txt", ADB_HASHTABLE | ADB_TREE, 0, 11},
        {"dump_both_real.txt", ADB_HASHTABLE | ADB_TREE, 1, 9},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        // Type 1 under test; type 2 points at type 1's key 2, a dummy.
        make({c.flags, ADB_TREE}, {{}, {1}});
        type_name_of[1] = "Devices";
        if (c.pieces > 5) {
            insert(1, k[0], data(0x10));
            insert(2, k[0]);
            associate(2, k[0], 1, {&k[1]});
        }
        reports::clear();
        adb_dump_adb_type(out.fd(), db_, 1, c.real_only);
        std::string bytes = out.take();
        EXPECT_EQ(pieces(bytes).size(), c.pieces);
        EXPECT_EQ(bytes.back(), '\0');
        std::string shown;
        for (char ch : bytes)
            shown += ch ? std::string(1, ch) : "^@";
        expect_text(c.file, shown);
        EXPECT_EQ(reports::joined(), "");
    }
}

TEST_F(Printing, DumpCountsAreRightAlignedInFiveCharacters)
{
    make({ADB_HASHTABLE | ADB_TREE});
    std::vector<uint32_t> keys(12);
    for (uint32_t i = 0; i < keys.size(); i++) {
        keys[i] = i;
        insert(1, keys[i]);
    }
    adb_dump_sub_cont(out.fd(), sc(1), 0);
    std::vector<std::string> p = pieces(out.take());
    ASSERT_EQ(p.size(), 3u + 2 + 12 + 2 + 12);
    EXPECT_EQ(p[3], "Hash Table: number of elements =    12\n");
    EXPECT_EQ(p[4], dashes(38) + "\n\n");
    EXPECT_EQ(p[17], "TREE: number of elements =    12\n");
    EXPECT_EQ(p[18], dashes(32) + "\n\n");
}

TEST_F(Printing, TypeWithoutNameDumpsNullHeadingWithoutReport)
{
    make({ADB_TREE});
    sc(1)->type_to_str_fn = nullptr;
    adb_dump_db(out.fd(), db_, 0);
    std::vector<std::string> p = pieces(out.take());
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[1], "(null)\n");
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(Printing, RenderingFailuresAreReportedAndTheRecordIsStillWritten)
{
    make({ADB_TREE});
    insert(1, k[6], data(0x70));
    const std::string kNoKey = "adb_print_key: Wrong key string resturned\n";
    const std::string kNoList = "adb_print_key_list: Wrong key string returned\n";
    const std::string kNoData = "adb_print_user_data: Wrong key string returned\n";
    struct {
        const char *name;
        std::function<void()> set;
        std::string record;
        Reports reports;
    } cases[] = {
        {"both render", [] {}, "Key: 7, data: 0x70, real\ndata\n", {}},
        {"no data_to_str_fn", [&] { sc(1)->data_to_str_fn = nullptr; }, "Key: 7, data: 0x70, real\n(null)\n", {}},
        {"data_to_str_fn fails", [] { data_fails = true; }, "Key: 7, data: 0x70, real\n(null)\n", {kNoData}},
        {"no key_list_to_str_fn", [&] { sc(1)->key_list_to_str_fn = nullptr; },
         "Key: (null), data: 0x70, real\ndata\n", {kNoKey}},
        {"key text NULL", [] { style[1].no_text = true; }, "Key: (null), data: 0x70, real\ndata\n", {kNoList, kNoKey}},
        {"no delimiter set", [] { style[1].no_delim = true; }, "Key: (null), data: 0x70, real\ndata\n", {kNoKey}},
        // The user data is rendered before the key.
        {"both fail", [] { data_fails = style[1].no_text = true; }, "Key: (null), data: 0x70, real\n(null)\n",
         {kNoData, kNoList, kNoKey}},
    };
    const adb_key_val_t key = fx::kv(1, &k[6]);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        adb_sub_cont_t saved = *sc(1);
        c.set();
        reports::clear();
        adb_dump_key(out.fd(), db_, &key, 0);
        EXPECT_EQ(out.take(), c.record + std::string(1, '\0'));
        EXPECT_EQ(reports::all(), c.reports);
        *sc(1) = saved;
        style[1] = Style{};
        data_fails = false;
    }
}

TEST_F(Printing, PiecesLongerThan1023CharactersAreCut)
{
    make({ADB_TREE});
    insert(1, k[6], data(0x70));
    const adb_key_val_t key = fx::kv(1, &k[6]);
    const std::string head = "Key: 7, data: 0x70\n";  // then the data text and "\n"
    for (size_t text_len : {size_t(0), size_t(1000), 1023 - head.size() - 1, 1023 - head.size(), size_t(2000)}) {
        SCOPED_TRACE(text_len);
        data_text = std::string(text_len, 'd');
        adb_dump_key(out.fd(), db_, &key, 1);
        std::string full = head + data_text + "\n";
        std::string want = full.substr(0, 1023) + std::string(1, '\0');
        std::string got = out.take();
        EXPECT_EQ(got.size(), std::min<size_t>(full.size() + 1, ADB_PRINT_BUF_SIZE));
        EXPECT_EQ(got, want);
    }
}

TEST_F(Printing, DumpFailuresAreReportedAndWriteNothing)
{
    make({ADB_TREE});
    insert(1, k[0]);
    adb_key_val_t held = fx::kv(1, &k[0]), absent = fx::kv(1, &k[5]), unknown = fx::kv(9, &k[0]);
    adb_key_val_t null_key = fx::kv(1, nullptr);
    adb_print_ctx_t ctx = {0, 1, out.fd()};
    const adb_data_t *entry = adb_cont_find_data(sc(1), &held);
    const int fd = out.fd();
    struct {
        const char *name;
        std::function<void()> call;
        Reports reports;
    } cases[] = {
        {"dump_db fd -1", [&] { adb_dump_db(-1, db_, 0); }, {"adb_dump_db: invalid argument!\n"}},
        {"dump_db NULL", [&] { adb_dump_db(fd, nullptr, 0); }, {"adb_dump_db: invalid argument!\n"}},
        {"dump_adb_type fd -1", [&] { adb_dump_adb_type(-1, db_, 1, 0); }, {"adb_dump_adb_type: invalid argument!\n"}},
        {"dump_adb_type NULL", [&] { adb_dump_adb_type(fd, nullptr, 1, 0); },
         {"adb_dump_adb_type: invalid argument!\n"}},
        {"dump_adb_type unknown", [&] { adb_dump_adb_type(fd, db_, 9, 0); },
         {"adb_find_sub_cont: Wrong type 9\n", "adb_dump_adb_type: wrong key type: 9\n"}},
        {"dump_key fd -1", [&] { adb_dump_key(-1, db_, &held, 0); }, {"adb_dump_key: invalid argument!\n"}},
        {"dump_key NULL db", [&] { adb_dump_key(fd, nullptr, &held, 0); }, {"adb_dump_key: invalid argument!\n"}},
        {"dump_key NULL key", [&] { adb_dump_key(fd, db_, nullptr, 0); }, {"adb_dump_key: invalid argument!\n"}},
        {"dump_key NULL key bytes", [&] { adb_dump_key(fd, db_, &null_key, 0); },
         {"adb_dump_key: invalid argument!\n"}},
        {"dump_key unknown type", [&] { adb_dump_key(fd, db_, &unknown, 0); },
         {"adb_find_const_sub_cont: Wrong type 9\n", "adb_dump_key: wrong key type: 9\n"}},
        {"dump_key absent", [&] { adb_dump_key(fd, db_, &absent, 0); },
         {"adb_dump_key: Can't find data for key: 6\n"}},
        {"dump_dot fd -1", [&] { adb_dump_dot(-1, db_, 0); }, {"adb_dump_dot: invalid argument!\n"}},
        {"dump_dot NULL", [&] { adb_dump_dot(fd, nullptr, 0); }, {"adb_dump_dot: invalid argument!\n"}},
        {"print_one_entry NULL entry", [&] { adb_print_one_entry(nullptr, &ctx); },
         {"adb_print_one_entry: Invalid argument!\n"}},
        {"print_one_entry NULL context", [&] { adb_print_one_entry(entry, nullptr); },
         {"adb_print_one_entry: Invalid argument!\n"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports::clear();
        c.call();
        EXPECT_EQ(out.take(), "");
        EXPECT_EQ(reports::all(), c.reports);
    }
}

TEST_F(Printing, DummyDumpedRealOnlyGivesNothing)
{
    make({ADB_TREE, ADB_TREE}, {{}, {1}});
    insert(2, k[0]);
    associate(2, k[0], 1, {&k[1]});
    adb_key_val_t dummy = fx::kv(1, &k[1]);
    reports::clear();
    adb_dump_key(out.fd(), db_, &dummy, 1);
    EXPECT_EQ(out.take(), "");
    adb_dump_key(out.fd(), db_, &dummy, 0);
    EXPECT_EQ(out.take(), std::string("Key: 2, data: (nil), dummy\ndata\n") + '\0');
    EXPECT_EQ(reports::joined(), "");
}

// ---- Association tables: narrow layouts ------------------------------------

TEST_F(Printing, TableLayouts)
{
    struct {
        const char *file;
        std::function<void()> print;
    } cases[] = {
        // Three keys separated by newlines: three rows of 80 characters.
        {"table_three_rows.txt", [&] {
             style[2].sep = style[2].delim = "\n";
             print_per_key(1, k[0], 2);
         }},
        // A 40-character key token and a 60-character associated key, each
        // cut to its column: 29 characters and '>'.
        {"table_long_key_token.txt", [&] {
             style[1].label[1] = std::string(40, 'K');
             style[2].label[3] = std::string(60, 'v');
             print_per_key(1, k[0], 2);
         }},
        // A delimiter set of several characters splits at any of them.
        {"table_delimiter_set.txt", [&] {
             style[2].sep = " ;";
             style[2].delim = "; ";
             print_all_types(1, k[0]);
         }},
        // The whole type: one row (no blank line), two rows (blank line), none.
        {"table_type_rows.txt", [&] { adb_print_all_ast_for_type(out.fd(), db_, 1, ADB_AST_FORWARD); }},
        // Backward: what points at type 2's keys. Type 2 has both indexes
        // and is walked once, in hash order (not key order).
        {"table_type_backward.txt", [&] { adb_print_all_ast_for_type(out.fd(), db_, 2, ADB_AST_BACKWARD); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        for (Style &st : style)
            st = Style{};
        make({ADB_TREE, ADB_HASHTABLE | ADB_TREE}, {{2}});
        type_name_of[1] = "Bridges";
        type_name_of[2] = "Members";
        insert(1, k[0]);
        insert(1, k[1]);
        insert(1, k[2]);  // no associations
        associate(1, k[0], 2, {&k[2], &k[3], &k[4]});
        associate(1, k[1], 2, {&k[5]});
        reports::clear();
        c.print();
        expect_text(c.file, out.visible());
        EXPECT_EQ(reports::joined(), "");
    }
}

// A token longer than its column's 30 characters is cut to its first 29 and
// '>' wherever its column is; one that fits is left whole, and every column
// keeps its place.
TEST_F(Printing, TokensWiderThanTheirColumnAreCutVisibly)
{
    const std::string path = "/usr/lib/x86_64-linux-gnu/libapt-pkg.so.6.0";
    const std::string fits(30, 'f'), over(31, 'o');
    struct {
        const char *name;
        std::string key;                  // the key column's token
        std::vector<std::string> listed;  // the associated keys, one per row
        std::vector<std::string> rows;    // the rows without newline and zero byte
    } cases[] = {
        // The file whose package name overwrote part of it: it read as
        // "/usr/lib/x86_64-linux-gnu/libapt-paptso.6.0".
        {"a file and the packages it belongs to", path, {"apt", "libapt-pkg6.0"},
         {"/usr/lib/x86_64-linux-gnu/lib>    apt", std::string(34, ' ') + "libapt-pkg6.0"}},
        {"a key of 30 characters fits", fits, {"x"}, {fits + "    x"}},
        {"a key of 31 characters does not", over, {"x"}, {std::string(29, 'o') + ">    x"}},
        {"long associated keys, the last column included", "1", {path, fits, over},
         {"1" + std::string(33, ' ') + "/usr/lib/x86_64-linux-gnu/lib>", std::string(34, ' ') + fits,
          std::string(34, ' ') + std::string(29, 'o') + ">"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        make({ADB_TREE, ADB_TREE}, {{2}});
        style[1].label[1] = c.key;
        insert(1, k[0]);
        for (size_t i = 0; i < c.listed.size(); i++) {
            style[2].label[k[i + 1]] = c.listed[i];
            associate(1, k[0], 2, {&k[i + 1]});
        }
        std::string want;
        for (const std::string &r : c.rows)
            want += line(80, {{0, r}});
        print_all_types(1, k[0]);
        std::vector<std::string> p = pieces(out.take());
        ASSERT_GE(p.size(), 3u);
        std::string rows;
        for (size_t i = 3; i < p.size(); i++)
            rows += p[i] + std::string(1, '\0');
        EXPECT_EQ(rows, want + (c.rows.size() >= 2 ? std::string("\n") + '\0' : ""));
        print_per_key(1, k[0], 2);
        p = pieces(out.take());
        ASSERT_GE(p.size(), 3u);
        rows.clear();
        for (size_t i = 3; i < p.size(); i++)
            rows += p[i] + std::string(1, '\0');
        EXPECT_EQ(rows, want);
        EXPECT_EQ(reports::joined(), "");
        style[1] = style[2] = Style{};
    }
}

TEST_F(Printing, TablesWithNothingToShowWriteNothing)
{
    make({ADB_TREE, ADB_TREE, ADB_TREE}, {{2, 3}});
    insert(1, k[0]);
    insert(1, k[1]);
    associate(1, k[1], 3, {&k[2]});
    struct {
        const char *name;
        std::function<void()> print;
        Reports reports;
    } cases[] = {
        {"per-key block of no elements", [&] {
             Block b(0);
             adb_print_ast_list(out.fd(), db_, b.get());
         }, {}},
        {"per-key block whose lists are empty", [&] { print_per_key(1, k[0], 2); }, {}},
        {"all-types block without associations", [&] { adb_print_all_ast(out.fd(), db_, all(k[0])); }, {}},
        {"associated type without renderer", [&] {
             sc(3)->key_list_to_str_fn = nullptr;
             adb_print_all_ast(out.fd(), db_, all(k[1]));
         }, {}},
        {"associated text NULL", [&] {
             style[3].no_text = true;
             adb_print_all_ast(out.fd(), db_, all(k[1]));
         }, {"adb_print_key_list: Wrong key string returned\n"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        adb_sub_cont_t saved = *sc(3);
        reports::clear();
        c.print();
        EXPECT_EQ(out.take(), "");
        EXPECT_EQ(reports::all(), c.reports);
        *sc(3) = saved;
        style[3] = Style{};
    }
}

// ---- Association tables: sound behaviour -----------------------------------

TEST_F(Printing, CallbackTextWithoutMatchingDelimitersIsOneToken)
{
    make({ADB_TREE, ADB_TREE}, {{2}});
    insert(1, k[0]);
    associate(1, k[0], 2, {&k[1], &k[2]});
    struct {
        const char *name;
        std::function<void()> set;
        std::string row;
        Reports reports;
    } cases[] = {
        {"no delimiter set", [] { style[2].no_delim = true; }, line(80, {{0, "1"}, {34, "2,3,"}}), {}},
        {"set matches nothing", [] { style[2].delim = "|"; }, line(80, {{0, "1"}, {34, "2,3,"}}), {}},
        {"empty set", [] { style[2].delim = ""; }, line(80, {{0, "1"}, {34, "2,3,"}}), {}},
        // A key that does not render leaves its column empty.
        {"key text NULL", [] { style[1].no_text = true; }, line(80, {{34, "2"}}) + line(80, {{34, "3"}}) + "\n" + '\0',
         {"adb_print_key_list: Wrong key string returned\n", "adb_print_key: Wrong key string resturned\n"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        print_all_types(1, k[0]);
        std::string got = out.take();
        const std::string heading = std::string("\n") + dashes(64) + "\n" + '\0' +
                                    line(81, {{0, "Type 1"}, {34, "Type 2"}}) + dashes(64) + "\n" + '\0';
        EXPECT_EQ(got, heading + c.row);
        EXPECT_EQ(reports::all(), c.reports);
        style[1] = style[2] = Style{};
    }
}

TEST_F(Printing, TablesAreWidenedForEveryAssociatedType)
{
    // Type 1 associates to types 2..n+1; the first has keys 2 and 3, every
    // other one key 4.
    for (uint32_t n : {2u, 3u, 29u, 30u, 40u}) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> flags(n + 1, ADB_TREE);
        std::vector<uint32_t> to;
        for (uint32_t t = 2; t <= n + 1; t++)
            to.push_back(t);
        make(flags, {to});
        insert(1, k[0]);
        associate(1, k[0], 2, {&k[1], &k[2]});
        for (uint32_t t = 3; t <= n + 1; t++)
            associate(1, k[0], t, {&k[3]});
        print_all_types(1, k[0]);
        std::vector<std::string> p = pieces(out.take());
        ASSERT_EQ(p.size(), 6u);
        // Cut where a separator piece ("\n" dashes "\n") would no longer fit.
        const size_t width = std::min<size_t>(30 + 34 * n, ADB_PRINT_BUF_SIZE - 3);
        EXPECT_EQ(p[0], "\n" + dashes(width) + "\n");
        EXPECT_EQ(p[2], dashes(width) + "\n");
        std::string heading(width, ' '), row1(width, ' '), row2(width, ' ');
        for (uint32_t c = 0; c <= n && 34 * c < width; c++) {
            put_at(heading, 34 * c, "Type " + std::to_string(c + 1));
            put_at(row1, 34 * c, c == 0 ? "1" : c == 1 ? "2" : "4");
        }
        row2.replace(34, 1, "3");
        EXPECT_EQ(p[1], heading + "\n");
        EXPECT_EQ(p[3], row1 + "\n");
        EXPECT_EQ(p[4], row2 + "\n");
        EXPECT_EQ(p[5], "\n");
        EXPECT_EQ(reports::joined(), "");
    }
}

TEST_F(Printing, LongNamesAndTokensStayInsideTheLine)
{
    make({ADB_TREE, ADB_TREE, ADB_TREE}, {{2}, {3}});
    const std::string name1(300, 'N'), name2(2000, 'M'), key_token(500, 'k'), token(3000, 't');
    type_name_of[1] = name1;
    type_name_of[2] = name2;
    style[1].label[1] = key_token;
    style[2].label[2] = token;
    insert(1, k[0]);
    associate(1, k[0], 2, {&k[1]});

    const std::string per_key = std::string("\n") + dashes(64) + "\n" + '\0' +
                                line(81, {{0, name1}, {34, name2}}) + dashes(64) + "\n" + '\0' +
                                line(80, {{0, std::string(29, 'k') + ">"}, {34, std::string(29, 't') + ">"}});
    print_per_key(1, k[0], 2);
    EXPECT_EQ(out.take(), per_key);
    print_all_types(1, k[0]);
    EXPECT_EQ(out.take(), per_key);
    EXPECT_EQ(reports::joined(), "");
}

TEST_F(Printing, BrokenPipeDoesNotKillTheHost)
{
    make({ADB_TREE, ADB_TREE}, {{2}});
    insert(1, k[0]);
    associate(1, k[0], 2, {&k[1]});
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_EQ(before.sa_handler, SIG_DFL);

    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    for (int host_blocks = 0; host_blocks < 2; host_blocks++) {
        for (int pending_before = 0; pending_before <= host_blocks; pending_before++) {
            SCOPED_TRACE("host blocks " + std::to_string(host_blocks) + ", pending " + std::to_string(pending_before));
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            close(fds[0]);  // the reader has gone
            sigset_t host, mask;
            sigemptyset(&host);
            if (host_blocks)
                sigaddset(&host, SIGPIPE);
            sigaddset(&host, SIGUSR2);  // the rest of the mask is the host's too
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &host, &mask), 0);
            if (pending_before) {
                ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
            }

            adb_dump_db(fds[1], db_, 0);
            adb_print_all_ast_for_type(fds[1], db_, 1, ADB_AST_FORWARD);
            adb_dump_dot(fds[1], db_, 0);

            sigset_t now, pending;
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
            EXPECT_EQ(sigismember(&now, SIGPIPE), host_blocks);
            EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
            ASSERT_EQ(sigpending(&pending), 0);
            EXPECT_EQ(sigismember(&pending, SIGPIPE), pending_before);
            if (pending_before) {
                const struct timespec zero = {0, 0};
                EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &zero), SIGPIPE);
            }
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
            close(fds[1]);
        }
    }
    struct sigaction after;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    EXPECT_EQ(reports::joined(), "");
}


// ---- Association tables: failures ------------------------------------------

// The three pieces that head a two-column table.
std::string narrow_heading(const std::string &heading_line)
{
    return std::string("\n") + dashes(64) + "\n" + '\0' + heading_line + dashes(64) + "\n" + '\0';
}

class TableFailures : public Printing {
 protected:
    void SetUp() override
    {
        Printing::SetUp();
        make({ADB_TREE, ADB_TREE}, {{2}});
        insert(1, k[0]);
        associate(1, k[0], 2, {&k[1]});
        reports::clear();
    }
    // A per-key element: key (type, key 1), its list of one key 2 of ast_type.
    void element(Block &b, uint32_t i, uint32_t type, uint32_t ast_type)
    {
        b.at(i).key_val = fx::kv(type, &k[0]);
        b.at(i).ast_type = ast_type;
        b.at(i).key_list = &node_;
    }
    // An all-types block of key (type, key 1) with one element per ast type.
    void all_types(Block &b, uint32_t type, uint32_t direction, std::initializer_list<uint32_t> ast_types)
    {
        b.get()->all_types = 1;
        b.get()->key_val = fx::kv(type, &k[0]);
        b.get()->direction = direction;
        uint32_t i = 0;
        for (uint32_t t : ast_types) {
            b.at(i).key_val.type = t;
            b.at(i).ast_type = t;
            b.at(i++).key_list = &node_;
        }
    }
    // Blocks of the failure tables: per-key ones of three elements (the
    // second's associated type unknown, which stops the print) and of two
    // (the second's key type unknown), and all-types ones: fine, a bad
    // direction, an unknown key type, an unknown associated type.
    void make_blocks()
    {
        element(per_key_, 0, 1, 2);
        element(per_key_, 1, 1, 9);  // stops the print: the third is not printed
        element(per_key_, 2, 1, 2);
        element(per_key_bad_key_, 0, 1, 2);
        element(per_key_bad_key_, 1, 8, 2);
        all_types(all_ok_, 1, ADB_AST_FORWARD, {2});
        all_types(all_bad_dir_, 1, 3, {2});
        all_types(all_bad_type_, 9, ADB_AST_FORWARD, {2});
        all_types(all_bad_ast_, 1, ADB_AST_FORWARD, {9});
    }
    // One call of a failure table: its reports and what it prints.
    struct Row {
        const char *name;
        std::function<void()> call;
        Reports reports;
        std::string output;
    };
    // Each call keeps no block; the names fail only in their own row.
    void run(const std::vector<Row> &rows)
    {
        for (const Row &c : rows) {
            SCOPED_TRACE(c.name);
            reports::clear();
            long blocks = fake_tracker::live_total();
            c.call();
            EXPECT_EQ(out.take(), c.output);
            EXPECT_EQ(reports::all(), c.reports);
            EXPECT_EQ(fake_tracker::live_total(), blocks);
            name_fails.clear();
            type_name_of.clear();
        }
    }
    std::string table() { return narrow_heading(heading_) + row_; }
    const std::string kBadHeading = "adb_print_all_ast_headings_fm_type: Can't pring sub_cont for type ";

    Block per_key_{3}, per_key_bad_key_{2}, all_ok_{1}, all_bad_dir_{1}, all_bad_type_{1}, all_bad_ast_{1};

    adb_key_list_t node_ = {nullptr, &k[1], nullptr};
    const std::string heading_ = line(81, {{0, "Type 1"}, {34, "Type 2"}});
    const std::string row_ = line(80, {{0, "1"}, {34, "2"}});
};

// Each failure of the tables is reported and prints what it should.
TEST_F(TableFailures, RefusedArgumentsAreReportedAndPrintNothing)
{
    const int fd = out.fd();
    make_blocks();
    run({
        {"list: fd -1", [&] { adb_print_ast_list(-1, db_, per_key_.get()); }, {"adb_print_ast_list: invalid argument!\n"}, ""},
        {"list: NULL db", [&] { adb_print_ast_list(fd, nullptr, per_key_.get()); },
         {"adb_print_ast_list: invalid argument!\n"}, ""},
        {"list: NULL block", [&] { adb_print_ast_list(fd, db_, nullptr); }, {"adb_print_ast_list: invalid argument!\n"}, ""},
        {"type: fd -1", [&] { adb_print_all_ast_for_type(-1, db_, 1, ADB_AST_FORWARD); },
         {"adb_print_all_ast_for_type: invalid argument!\n"}, ""},
        {"type: NULL db", [&] { adb_print_all_ast_for_type(fd, nullptr, 1, ADB_AST_FORWARD); },
         {"adb_print_all_ast_for_type: invalid argument!\n"}, ""},
        {"type: unknown", [&] { adb_print_all_ast_for_type(fd, db_, 9, ADB_AST_FORWARD); },
         {"adb_find_const_sub_cont: Wrong type 9\n", "adb_print_all_ast_for_type: wrong key type: 9\n"}, ""},
        {"type: direction 3", [&] { adb_print_all_ast_for_type(fd, db_, 1, 3); },
         {"adb_print_all_ast_headings_fm_type: wrong direction!: 3\n", "adb_get_ast_all_list: wrong direction!: 3\n",
          "adb_print_ast_for_one_entry: Can't get all association list for key 1\n"},
         ""},
    });
}

TEST_F(TableFailures, PerKeyBlockFailuresAreReportedAndPrintWhatTheyShould)
{
    const int fd = out.fd();
    make_blocks();
    run({
        {"per-key: associated type unknown", [&] { adb_print_ast_list(fd, db_, per_key_.get()); },
         {"adb_find_sub_cont: Wrong type 9\n", "adb_print_ast: Wrong type: 9\n"}, table()},
        {"per-key: key type unknown", [&] { adb_print_ast_list(fd, db_, per_key_bad_key_.get()); },
         {"adb_find_sub_cont: Wrong type 8\n", "adb_print_ast: Wrong type: 8\n"}, table()},
        {"per-key: key type unnamed", [&] {
             name_fails[1] = true;
             adb_print_ast(fd, db_, per_key_bad_key_.get());
         },
         {"adb_print_ast_heading: Can't print heading for type 1\n", "adb_find_sub_cont: Wrong type 8\n",
          "adb_print_ast: Wrong type: 8\n"},
         narrow_heading(std::string("(null)\n") + '\0') + row_},
        {"per-key: associated type unnamed", [&] {
             name_fails[2] = true;
             adb_print_ast(fd, db_, per_key_bad_key_.get());
         },
         {"adb_print_ast_heading: Can't print heading for type 2\n", "adb_find_sub_cont: Wrong type 8\n",
          "adb_print_ast: Wrong type: 8\n"},
         narrow_heading(std::string("(null)\n") + '\0') + row_},
    });
}

TEST_F(TableFailures, AllTypesBlockFailuresAreReportedAndPrintWhatTheyShould)
{
    const int fd = out.fd();
    make_blocks();
    run({
        {"all-types: fine", [&] { adb_print_ast_list(fd, db_, all_ok_.get()); }, {}, table()},
        {"all-types: key type unnamed", [&] {
             name_fails[1] = true;
             adb_print_ast_list(fd, db_, all_ok_.get());
         },
         {kBadHeading + "1\n"}, row_},
        {"all-types: associated type named empty", [&] {
             type_name_of[2] = "";
             adb_print_ast_list(fd, db_, all_ok_.get());
         },
         {kBadHeading + "2\n"}, row_},
        {"all-types: key type named empty", [&] {
             type_name_of[1] = "";
             adb_print_all_ast_headings_fm_type(fd, db_, 1, ADB_AST_FORWARD);
         },
         {kBadHeading + "1\n"}, ""},
        {"all-types: bad direction", [&] { adb_print_ast_list(fd, db_, all_bad_dir_.get()); },
         {"adb_print_all_ast_headings_fm_type: wrong direction!: 3\n"}, row_},
        {"all-types: key type unknown", [&] { adb_print_ast_list(fd, db_, all_bad_type_.get()); },
         {"adb_find_sub_cont: Wrong type 9\n", "adb_print_all_ast_headings_fm_type: Wrong type 9\n",
          "adb_find_sub_cont: Wrong type 9\n", "adb_print_all_ast: Wrong type 9\n"},
         ""},
        {"all-types: associated type unknown", [&] { adb_print_ast_list(fd, db_, all_bad_ast_.get()); },
         {"adb_find_sub_cont: Wrong type 9\n", "adb_print_all_ast: Wrong type: 9\n"}, narrow_heading(heading_)},
    });
}

TEST_F(TableFailures, AllocationFailuresPerKeyTable)
{
    // Allocations: the key's copy, the list's text, its delimiter set.
    Block b(1);
    element(b, 0, 1, 2);
    const std::string outputs[] = {"", "", narrow_heading(heading_), narrow_heading(heading_) + row_};
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        adb_print_ast_list(out.fd(), db_, b.get());
        std::string got = out.take();
        if (fake_tracker::injected() == 0)
            return got == outputs[3] && reports::joined().empty();
        EXPECT_EQ(got, outputs[n - 1]) << n;
        EXPECT_EQ(reports::all(), Reports{"adb_print_ast: no memory\n"}) << n;
        return false;
    });
    EXPECT_EQ(failed, 3);
}

TEST_F(TableFailures, AllocationFailuresAllTypesTable)
{
    // Allocations: the column records, the key's copy, the list's text, its
    // delimiter set. The heading allocates nothing.
    Block b(1);
    all_types(b, 1, ADB_AST_FORWARD, {2});
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        adb_print_ast_list(out.fd(), db_, b.get());
        std::string got = out.take();
        if (fake_tracker::injected() == 0)
            return got == narrow_heading(heading_) + row_ && reports::joined().empty();
        EXPECT_EQ(got, narrow_heading(heading_)) << n;
        Reports r = reports::all();
        if (n == 1) {
            EXPECT_EQ(r.size(), 2u);
            if (r.size() == 2) {
                // Two column records of three pointers each.
                EXPECT_TRUE(reports::malloc_failure(r[0], "adb_debug.cc", 2 * 3 * sizeof(void *))) << r[0];
                EXPECT_EQ(r[1], "adb_print_all_ast: No memory\n");
            }
        } else {
            EXPECT_EQ(r, Reports{"adb_print_all_ast: no memory\n"}) << n;
        }
        return false;
    });
    EXPECT_EQ(failed, 4);
}

TEST_F(TableFailures, AllocationFailuresInTheWalkOverAType)
{
    // Key 1's association block, its list node, then the table's own four.
    const std::string all = narrow_heading(heading_) + row_;
    long failed = for_each_allocation_failure([&](long n) {
        reports::clear();
        adb_print_all_ast_for_type(out.fd(), db_, 1, ADB_AST_FORWARD);
        std::string got = out.take();
        if (fake_tracker::injected() == 0)
            return got == all && reports::joined().empty();
        EXPECT_EQ(got, narrow_heading(heading_)) << n;
        Reports r = reports::all();
        if (n <= 2) {
            EXPECT_EQ(r.size(), 3u) << n;
            if (r.size() == 3) {
                EXPECT_EQ(r[1], n == 1 ? "adb_get_ast_all_list: no memory\n" : "adb_get_ascend_list_from_tree: no memory\n");
                EXPECT_EQ(r[2], "adb_print_ast_for_one_entry: Can't get all association list for key 1\n");
            }
        }
        return false;
    });
    EXPECT_EQ(failed, 6);
}


// ---- Association graph -------------------------------------------------------

bool have_dot()
{
    static const bool found = std::system("command -v dot >/dev/null 2>&1") == 0;
    return found;
}

// What dot says about a graph text: its own error and warning lines, and
// its exit status when it is not 0. Empty: dot drew the graph.
std::string dot_complaints(const std::string &text)
{
    std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/adb_dot_XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0)
        return "cannot make a temporary file";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::string said;
    if (FILE *p = written ? popen(("dot -Tsvg -o /dev/null " + path + " 2>&1").c_str(), "r") : nullptr) {
        char line[4096];
        while (std::fgets(line, sizeof(line), p))
            if (std::strncmp(line, "Error", 5) == 0 || std::strncmp(line, "Warning", 7) == 0)
                said += line;
        int status = pclose(p);
        if (status != 0)
            said += "exit status " + std::to_string(status);
    } else {
        said = "cannot run dot";
    }
    unlink(path.c_str());
    return said;
}

// The graph adb_dump_dot writes, with what every graph must be: plain text
// (no zero byte) from "digraph adb {" to the closing brace.
std::string graph_of(Sink &out, const adb_t *db, uint32_t max_entries)
{
    adb_dump_dot(out.fd(), db, max_entries);
    std::string text = out.take();
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.rfind("digraph adb {\n", 0), 0u);
    EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "}\n") == 0) << text;
    return text;
}

TEST_F(Network, GraphsMatchTheirExpectedTexts)
{
    // Whole: interfaces (both indexes) and VLANs (tree) in key order, ports
    // (hash table) in hash order. Cut to one entry per type: the rest of each
    // type is one node, and the edges from and to it carry their numbers.
    for (uint32_t max_entries : {0u, 1u}) {
        SCOPED_TRACE(max_entries);
        reports::clear();
        long blocks = fake_tracker::live_total();
        std::string text = graph_of(out, db_, max_entries);
        expect_text(max_entries ? "network_graph_cut.dot" : "network_graph.dot", text);
        EXPECT_EQ(reports::joined(), "");
        EXPECT_EQ(fake_tracker::live_total(), blocks);
        if (have_dot()) {
            EXPECT_EQ(dot_complaints(text), "");
        }
    }
}

// Type 1 (tree, keys 1 and 3, real) associates to type 2 (hash table, keys
// 2 and 4, dummies): key 1 -> 2, key 3 -> 2 and 4.
class Graphs : public Printing {
 protected:
    void SetUp() override
    {
        Printing::SetUp();
        make({ADB_TREE, ADB_HASHTABLE}, {{2}});
        insert(1, k[0]);
        insert(1, k[2]);
        associate(1, k[0], 2, {&k[1]});
        associate(1, k[2], 2, {&k[1], &k[3]});
        saved_ = *sc(1);
        reports::clear();
    }
    void reset()
    {
        for (Style &st : style)
            st = Style{};
        type_name_of.clear();
        name_fails.clear();
        data_text = "data";
        data_fails = false;
        *sc(1) = saved_;
    }

    struct Hostile {
        const char *name;
        std::function<void()> set;
        std::string shows;  // a line of the graph
        Reports reports;
    };
    // Callback text that a graph must survive, and the line it becomes.
    std::vector<Hostile> hostile()
    {
        const std::string kNoKey = "adb_print_key: Wrong key string resturned\n";
        const std::string kNoList = "adb_print_key_list: Wrong key string returned\n";
        const std::string kNoData = "adb_print_user_data: Wrong key string returned\n";
        // Labels are cut at ADB_DOT_LABEL_MAX bytes as written: the escaped
        // characters that fit before the mark, then the mark.
        const std::string cut = "\xe2\x80\xa6";
        auto repeat = [](const std::string &unit, size_t n) {
            std::string r;
            for (size_t i = 0; i < n; i++)
                r += unit;
            return r;
        };
        auto data_line = [](const std::string &label) { return "    n0_0 [label=\"1\\n" + label + "\"];\n"; };
        const size_t room = ADB_DOT_LABEL_MAX - cut.size();
        return {
            {"name with quotes and backslashes", [] { type_name_of[1] = "a\"b\\c\""; },
             "    label=\"a\\\"b\\\\c\\\"\";\n", {}},
            {"name with braces and a newline", [] { type_name_of[2] = "{x}\n[y];"; }, "    label=\"{x}\\n[y];\";\n", {}},
            {"name of 2000 quotes: cut", [] { type_name_of[1] = std::string(2000, '"'); },
             "    label=\"" + repeat("\\\"", room / 2) + cut + "\";\n", {}},
            {"name of 20 KiB: cut", [] { type_name_of[2] = std::string(20480, 'N'); },
             "    label=\"" + std::string(room, 'N') + cut + "\";\n", {}},
            {"name NULL", [] { name_fails[1] = true; }, "    label=\"type 1\";\n", {}},
            {"name empty", [] { type_name_of[2] = ""; }, "    label=\"type 2\";\n", {}},
            {"key with a quote, braces and a newline", [] { style[1].label[1] = "k\"{1}\n"; },
             "    n0_0 [label=\"k\\\"{1}\\n\\ndata\"];\n", {}},
            {"key text NULL: its bytes", [] { style[1].no_text = true; }, "    n0_0 [label=\"01000000\\ndata\"];\n",
             {kNoList, kNoKey, kNoList, kNoKey}},
            {"no key rendering: its bytes", [&] { sc(1)->key_list_to_str_fn = nullptr; },
             "    n0_1 [label=\"03000000\\ndata\"];\n", {}},
            {"data of 2000 characters: cut", [] { data_text = std::string(2000, 'd'); },
             data_line(std::string(room, 'd') + cut), {}},
            {"data of 16 KiB: cut", [] { data_text = std::string(16384, 'd'); },
             data_line(std::string(room, 'd') + cut), {}},
            {"data of ADB_DOT_LABEL_MAX characters: whole", [] { data_text = std::string(ADB_DOT_LABEL_MAX, 'd'); },
             data_line(std::string(ADB_DOT_LABEL_MAX, 'd')), {}},
            {"data one character longer: cut", [] { data_text = std::string(ADB_DOT_LABEL_MAX + 1, 'd'); },
             data_line(std::string(room, 'd') + cut), {}},
            {"data whose last escape ends at the limit: whole",
             [] { data_text = std::string(ADB_DOT_LABEL_MAX - 2, 'd') + "\""; },
             data_line(std::string(ADB_DOT_LABEL_MAX - 2, 'd') + "\\\""), {}},
            {"data of 8 KiB of quotes and backslashes: cut between escapes",
             [&repeat] { data_text = repeat("\"\\", 4096); }, data_line(repeat("\\\"\\\\", room / 4) + cut), {}},
            {"data of 3.3 KiB of control bytes: cut between escapes", [] { data_text = std::string(3300, '\x01'); },
             data_line(repeat("\\\\x01", room / 5) + cut), {}},
            {"data of two-byte characters: cut between them", [&repeat] { data_text = "x" + repeat("\xc3\xa9", 600); },
             data_line("x" + repeat("\xc3\xa9", room / 2) + cut), {}},
            {"data of quotes and backslashes", [] { data_text = "\"\\\"\\"; }, "    n0_0 [label=\"1\\n\\\"\\\\\\\"\\\\\"];\n",
             {}},
            {"data NULL", [] { data_fails = true; }, "    n0_0 [label=\"1\\n(null)\"];\n", {kNoData, kNoData}},
            {"data with control bytes", [] { data_text = "\x01\t\r\x7f|"; },
             "    n0_0 [label=\"1\\n\\\\x01\\\\x09\\\\x0d\\\\x7f|\"];\n", {}},
            // A surrogate's bytes are not UTF-8 either; "é…" is.
            {"data that is not UTF-8", [] { data_text = "\xff\xc3(\xed\xa0\x80 \xc3\xa9\xe2\x80\xa6"; },
             "    n0_0 [label=\"1\\n\\\\xff\\\\xc3(\\\\xed\\\\xa0\\\\x80 \xc3\xa9\xe2\x80\xa6\"];\n", {}},
        };
    }

    adb_sub_cont_t saved_;
};

TEST_F(Graphs, LabelsEscapeWhatTheCallbacksReturn)
{
    for (const Hostile &c : hostile()) {
        SCOPED_TRACE(c.name);
        reset();
        c.set();
        reports::clear();
        std::string text = graph_of(out, db_, 0);
        EXPECT_NE(text.find(c.shows), std::string::npos) << text;
        EXPECT_EQ(reports::all(), c.reports);
    }
}

TEST_F(Graphs, DotReadsEveryGraph)
{
    if (!have_dot())
        GTEST_SKIP() << "dot (Graphviz) is not installed";
    std::vector<Hostile> cases = hostile();
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.set();
        EXPECT_EQ(dot_complaints(graph_of(out, db_, 0)), "");
    }
    // All of it at once, whole and cut to one entry per type.
    reset();
    for (const Hostile &c : cases)
        c.set();
    EXPECT_EQ(dot_complaints(graph_of(out, db_, 0)), "");
    EXPECT_EQ(dot_complaints(graph_of(out, db_, 1)), "");
    // The graph closed at once when its index cannot be allocated.
    fake_tracker::fail_nth(1, true);
    std::string empty = graph_of(out, db_, 0);
    fake_tracker::no_failures();
    EXPECT_EQ(empty.find("subgraph"), std::string::npos);
    EXPECT_EQ(dot_complaints(empty), "");
}

// A key of 8 KiB of a type without a key renderer: its bytes in hexadecimal
// would be a label of 16 KiB, which dot refuses; it is cut as every label.
TEST_F(Printing, GraphOfAKeyOfEightKiBInHexadecimalIsCut)
{
    constexpr uint32_t kLen = 8192;
    adb_key_type_t d{};
    d.type = 1;
    d.key_len = kLen;
    d.comp_func = [](const void *a, const void *b) { return std::memcmp(a, b, kLen); };
    d.flags = ADB_TREE;
    d.type_to_str_fn = scripted_name;
    d.key_is_valid_fn = [](const adb_key_val_t *) { return 1; };
    fx::DbFixture::make({d});
    std::vector<unsigned char> key(kLen, 0xab);
    key[kLen - 1] = 0xcd;  // past the cut
    const adb_key_val_t kv = {1, kLen, key.data()};
    ASSERT_EQ(adb_insert(db_, &kv, data(0x1)), ADB_OK);
    reports::clear();
    const std::string text = graph_of(out, db_, 0);
    std::string hex;
    for (size_t i = 0; i < (ADB_DOT_LABEL_MAX - 3) / 2; i++)
        hex += "ab";
    EXPECT_NE(text.find("    n0_0 [label=\"" + hex + "\xe2\x80\xa6\"];\n"), std::string::npos) << text.substr(0, 300);
    EXPECT_EQ(text.find("cd"), std::string::npos);
    EXPECT_EQ(reports::joined(), "");
    if (have_dot()) {
        EXPECT_EQ(dot_complaints(text), "");
    }
}

TEST_F(Graphs, IndexNotAllocatedClosesTheGraphAtOnce)
{
    std::vector<std::string> outputs;
    std::vector<Reports> said;
    long failed = for_each_allocation_failure([&](long) {
        reports::clear();
        outputs.push_back(graph_of(out, db_, 0));
        said.push_back(reports::all());
        return fake_tracker::injected() == 0 && said.back().empty();
    });
    ASSERT_EQ(failed, 1);  // the scripted renderers allocate nothing
    const std::string &whole = outputs[1];
    EXPECT_EQ(outputs[0], whole.substr(0, whole.find("  subgraph")) + "}\n");
    ASSERT_EQ(said[0].size(), 2u);
    // Two drawn entries per type (a key pointer and a place each), and per
    // type its first, drawn and total counts.
    EXPECT_TRUE(reports::malloc_failure(said[0][0], "adb_debug.cc", 4 * 2 * sizeof(void *) + 2 * 12)) << said[0][0];
    EXPECT_EQ(said[0][1], "adb_dump_dot: no memory\n");
}

// A drawn graph read back: each cluster's nodes, each node's first label
// line, and each edge with its number (1 when it has no label).
struct ParsedGraph {
    std::vector<std::vector<std::string>> clusters;  // node ids per cluster
    std::map<std::string, std::string> key_of;       // node id -> first label line
    std::map<std::string, uint32_t> edges;           // "a -> b" -> number

    explicit ParsedGraph(const std::string &text)
    {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("  subgraph cluster_", 0) == 0) {
                clusters.emplace_back();
            } else if (l.rfind("    n", 0) == 0) {
                std::string id = l.substr(4, l.find(' ', 4) - 4);
                size_t from = l.find("label=\"") + 7;
                key_of[id] = l.substr(from, std::min(l.find("\\n", from), l.find('"', from)) - from);
                clusters.back().push_back(id);
            } else if (l.find(" -> ") != std::string::npos) {
                std::string a = l.substr(2, l.find(' ', 2) - 2);
                size_t at = l.find(" -> ") + 4;
                std::string b = l.substr(at, l.find_first_of(" ;", at) - at);
                size_t label = l.find("label=\"");
                edges[a + " -> " + b] += label == std::string::npos ? 1u : uint32_t(std::stoul(l.substr(label + 7)));
            }
        }
    }
    // The id of the drawn node of a type (cluster) whose key is key, or "".
    std::string id(uint32_t cluster, uint32_t key) const
    {
        for (const std::string &n : clusters[cluster])
            if (key_of.at(n) == std::to_string(key))
                return n;
        return "";
    }
};

TEST_F(Printing, GraphOfTenThousandEntriesDrawsTwentyPerTypeAndTheirEdges)
{
    // Type 1 (tree) -> type 2 (hash table) -> type 3 (both indexes); key i
    // of type 1 -> keys i mod 3000 and (7i + 1) mod 3000 of type 2, key j of
    // type 2 -> key j of type 3.
    make({ADB_TREE, ADB_HASHTABLE, ADB_HASHTABLE | ADB_TREE}, {{2}, {3}});
    const uint32_t n[3] = {4000, 3000, 3000};
    std::vector<uint32_t> keys(n[0]);
    for (uint32_t i = 0; i < n[0]; i++)
        keys[i] = i;
    for (uint32_t t = 0; t < 3; t++)
        for (uint32_t i = 0; i < n[t]; i++)
            insert(t + 1, keys[i]);
    auto targets = [&](uint32_t i) { return std::vector<uint32_t>{i % n[1], (7 * i + 1) % n[1]}; };
    for (uint32_t i = 0; i < n[0]; i++)
        associate(1, keys[i], 2, {&keys[targets(i)[0]], &keys[targets(i)[1]]});
    for (uint32_t j = 0; j < n[1]; j++)
        associate(2, keys[j], 3, {&keys[j]});

    const std::string text = graph_of(out, db_, 20);
    ParsedGraph g(text);
    ASSERT_EQ(g.clusters.size(), 3u);
    for (uint32_t t = 0; t < 3; t++) {
        SCOPED_TRACE(t);
        ASSERT_EQ(g.clusters[t].size(), 21u);
        const std::string more = "n" + std::to_string(t) + "_more";
        EXPECT_EQ(g.clusters[t].back(), more);
        EXPECT_EQ(g.key_of[more], "\xe2\x80\xa6 " + std::to_string(n[t] - 20) + " more");
    }
    // The types with a tree show their 20 smallest keys, in order.
    for (uint32_t t : {0u, 2u})
        for (uint32_t p = 0; p < 20; p++)
            EXPECT_EQ(g.id(t, p), "n" + std::to_string(t) + "_" + std::to_string(p));

    // Every association with a drawn end, once: to a drawn peer as an edge
    // of its own, to or from peers left out as one numbered edge per entry.
    std::map<std::string, uint32_t> want;
    auto to = [&](uint32_t t, uint32_t key) {
        std::string id = g.id(t, key);
        return id.empty() ? "n" + std::to_string(t) + "_more" : id;
    };
    for (uint32_t i = 0; i < n[0]; i++)
        for (uint32_t j : targets(i))
            if (!g.id(0, i).empty() || !g.id(1, j).empty())
                want[to(0, i) + " -> " + to(1, j)]++;
    for (uint32_t j = 0; j < n[1]; j++)
        if (!g.id(1, j).empty() || !g.id(2, j).empty())
            want[to(1, j) + " -> " + to(2, j)]++;
    EXPECT_EQ(g.edges, want);
    EXPECT_EQ(reports::joined(), "");
    if (have_dot()) {
        EXPECT_EQ(dot_complaints(text), "");
    }
}

}  // namespace
