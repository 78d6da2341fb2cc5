// Key rendering: the first token of a key's text, the pass-through of key
// list rendering, and who releases the callback's pieces.
#include "fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Type ids: R renders through the scripted callback, N has no renderer,
// U uses the fixture's "k1,k2," renderer.
constexpr uint32_t R = 1, N = 2, U = 3;

// What the scripted callback hands back, and what it was called with.
struct Script {
    bool has_text = true;
    std::string text;
    bool has_delim = true;
    std::string delim = ",";
    int free_text = 0;   // 1: hand over a tracked copy flagged for release
    int free_delim = 0;
    bool set_outs = true;  // false: leave the out-parameters as found

    int calls = 0;
    const adb_key_list_t *head = nullptr;
    adb_key_list_t node{};  // copy of the first node received
    uint32_t max_len = 0;
    char *delim_in = nullptr;  // out-parameter values found on entry
    int free_delim_in = -1, free_str_in = -1;
};
// The renderer signature has no context argument, so the scripted callback and the tests meet in
// this one global; SetUp resets it.
Script script;

// Takes the string by non-const reference because an untracked result points into it, and so stays
// valid only until that string is next changed. An empty string still yields a valid pointer, to
// its terminator.
char *piece(std::string &s, int tracked)
{
    if (!tracked)
        return &s[0];  // the callback's own storage: never to be released
    // One byte more than the text for the terminator: "abc" takes 4. Coming from the tracker, the
    // copy counts in live_total() until someone releases it.
    char *p = static_cast<char *>(mtrack_alloc(ADB_MTRACK_MODULE_ID, ADB_MEM_void, uint32_t(s.size() + 1)));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Records its inputs before writing any output, since the out-parameters' entry values would
// otherwise be lost.
char *scripted(adb_key_list_t *keys, uint32_t max_len, char **delim, int *free_delim, int *free_str)
{
    script.calls++;
    script.head = keys;
    // The node is copied so that tests can read its fields after the call without relying on the
    // list still existing; head itself is only compared, never followed.
    if (keys)
        script.node = *keys;
    script.max_len = max_len;
    script.delim_in = *delim;
    script.free_delim_in = *free_delim;
    script.free_str_in = *free_str;
    // With the release flags unwritten, the caller cannot learn of a tracked copy, so the text
    // comes from the callback's own storage whatever free_text says.
    if (!script.set_outs)
        return script.has_text ? piece(script.text, 0) : nullptr;
    *delim = script.has_delim ? piece(script.delim, script.free_delim) : nullptr;
    *free_delim = script.free_delim;
    *free_str = script.free_text;
    // NULL text leaves free_text reported as it stands, so a caller can see a release flag with no
    // piece behind it. The delimiter behaves the same way.
    return script.has_text ? piece(script.text, script.free_text) : nullptr;
}

class KeyRender : public fx::DbFixture {
 protected:
    void SetUp() override
    {
        fx::NoLeaks::SetUp();
        script = Script{};
        std::vector<adb_key_type_t> descs = {fx::desc(R, ADB_HASHTABLE), fx::desc(N, ADB_TREE), fx::desc(U, ADB_TREE)};
        // The indices are positions in descs, not type ids: 0 is R and 1 is N.
        descs[0].key_list_to_str_fn = scripted;
        descs[1].key_list_to_str_fn = nullptr;
        // A fatal failure inside make() returns only from make(); the wrapper ends SetUp as well,
        // and the test body is then not run.
        ASSERT_NO_FATAL_FAILURE(make(std::move(descs)));
    }
    adb_sub_cont_t *sc(uint32_t type) { return adb_find_sub_cont(db_, type); }

};

// Compared byte for byte with the captured reports, newline included. The first comes from
// adb_print_key, the second from adb_print_key_list.
const char *const kResturned = "adb_print_key: Wrong key string resturned\n";
const char *const kReturned = "adb_print_key_list: Wrong key string returned\n";

TEST_F(KeyRender, PrintKeyReturnsTheFirstTokenOfTheText)
{
    // Leading delimiters are skipped, so ",,abc" gives "abc" and ",,," gives nothing. The
    // delimiter string is a set of characters: with " \n" either a space or a newline ends the
    // token.
    struct {
        std::string text, delim;
        const char *expect;  // NULL: no token
    } cases[] = {
        {"abc,def", ",", "abc"},
        {",,abc", ",", "abc"},
        {",,,", ",", nullptr},
        {"", ",", nullptr},
        {"ab cd\nef", " \n", "ab"},
        {"ab\ncd ef", " \n", "ab"},
        {"abc", ",", "abc"},
        {std::string(100, 'x'), ",", nullptr},        // first 80 characters, checked below
        {std::string(90, 'y') + ",z", ",", nullptr},  // cut before its delimiter
    };
    const uint32_t key = 7;
    for (auto &c : cases) {
        // A token is never empty, so the empty string can stand for an expected NULL.
        std::string expect = c.expect ? c.expect : "";
        // The limit is 80 characters although max_len is 30, which is merely handed to the
        // callback. The 92-character text is cut to 80 y's, losing its comma, so the whole
        // remainder is the token.
        if (c.text.size() > 80)
            expect = c.text.substr(0, 80);
        // Every combination of release flags: tracked pieces are released
        // exactly once, the callback's own storage never.
        for (int flags = 0; flags < 4; flags++) {
            SCOPED_TRACE("text \"" + c.text + "\" flags " + std::to_string(flags));
            script.text = c.text;
            script.delim = c.delim;
            script.free_text = flags & 1;
            // Bit 0 flags the text and bit 1 the delimiter: flags 2 gives an untracked text with a
            // tracked delimiter.
            script.free_delim = (flags >> 1) & 1;
            script.calls = 0;
            reports::clear();
            long blocks = fake_tracker::live_total();

            const char *got = adb_print_key(sc(R), &key, 30);
            if (expect.empty())
                EXPECT_EQ(got, nullptr);
            else
                EXPECT_STREQ(got, expect.c_str());
            // With flags 3 the callback allocates two blocks, and both must be gone by now while
            // the returned token stays readable.
            EXPECT_EQ(fake_tracker::live_total(), blocks);
            EXPECT_EQ(reports::joined(), "");
            EXPECT_EQ(script.text, c.text);  // the callback's text is copied, not cut
            EXPECT_EQ(script.calls, 1);
        }
    }
}

TEST_F(KeyRender, PrintKeyHandsTheCallbackAOneKeyList)
{
    script.text = "k,";
    const uint32_t key = 7;
    ASSERT_STREQ(adb_print_key(sc(R), &key, 12), "k");
    ASSERT_NE(script.head, nullptr);
    EXPECT_EQ(script.node.next, nullptr);
    EXPECT_EQ(script.node.key, &key);
    EXPECT_EQ(script.node.user_data, nullptr);
    EXPECT_EQ(script.max_len, 12u);
    // Cleared on entry, so a callback that writes nothing leaves a NULL delimiter and nothing to
    // release.
    EXPECT_EQ(script.delim_in, nullptr);
    EXPECT_EQ(script.free_delim_in, 0);
    EXPECT_EQ(script.free_str_in, 0);
}

TEST_F(KeyRender, PrintKeyResultsShareOneBuffer)
{
    const uint32_t k1 = 1, k2 = 2;
    script.text = "first,";
    const char *p = adb_print_key(sc(R), &k1, 30);
    ASSERT_STREQ(p, "first");
    script.text = "second,";
    const char *q = adb_print_key(sc(R), &k2, 30);
    EXPECT_STREQ(q, "second");
    EXPECT_STREQ(p, "second");  // the first result now reads the second text
}

// A missing renderer is silent in adb_print_key_list; adb_print_key reports the NULL it gets back.
TEST_F(KeyRender, TypeWithoutRendererGivesNull)
{
    const uint32_t key = 7;
    EXPECT_EQ(adb_print_key(sc(N), &key, 30), nullptr);
    EXPECT_EQ(reports::all(), std::vector<std::string>{kResturned});

    reports::clear();
    adb_key_list_t node = {nullptr, &key, nullptr};
    char *delim = nullptr;
    int free_delim = 0, free_str = 0;
    EXPECT_EQ(adb_print_key_list(sc(N), &node, 30, &delim, &free_delim, &free_str), nullptr);
    EXPECT_EQ(reports::joined(), "");
}

// NULL text is reported twice, first by adb_print_key_list and then by adb_print_key. With text
// but no delimiter the list call succeeds, so only adb_print_key complains. Untouched
// out-parameters end up as that second case.
TEST_F(KeyRender, CallbackFailuresAreReportedAndFlaggedPiecesReleased)
{
    struct {
        const char *name;
        bool has_text, has_delim, set_outs;
        int free_text, free_delim;
        std::vector<std::string> reports;
    } cases[] = {
        {"NULL text", false, true, true, 0, 0, {kReturned, kResturned}},
        {"NULL text, flagged delimiter", false, true, true, 0, 1, {kReturned, kResturned}},
        {"NULL text, flagged text, flagged delimiter", false, true, true, 1, 1, {kReturned, kResturned}},
        {"NULL text, NULL delimiter", false, false, true, 0, 0, {kReturned, kResturned}},
        {"NULL delimiter", true, false, true, 0, 0, {kResturned}},
        {"NULL delimiter, flagged text", true, false, true, 1, 0, {kResturned}},
        {"NULL delimiter, flagged text and delimiter", true, false, true, 1, 1, {kResturned}},
        {"out-parameters left untouched", true, true, false, 0, 0, {kResturned}},
    };
    const uint32_t key = 7;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        script.text = "abc,def";
        script.has_text = c.has_text;
        script.has_delim = c.has_delim;
        script.set_outs = c.set_outs;
        script.free_text = c.free_text;
        script.free_delim = c.free_delim;
        reports::clear();
        long blocks = fake_tracker::live_total();
        EXPECT_EQ(adb_print_key(sc(R), &key, 30), nullptr);
        EXPECT_EQ(reports::all(), c.reports);
        // In the flagged-delimiter case with NULL text, one tracked block exists and must be
        // released even though there is nothing to tokenise.
        EXPECT_EQ(fake_tracker::live_total(), blocks);
    }
}

TEST_F(KeyRender, PrintKeyListPassesTheCallbackResultThrough)
{
    const uint32_t k1 = 1, k2 = 2;
    adb_key_list_t second = {nullptr, &k2, nullptr};
    adb_key_list_t first = {&second, &k1, nullptr};
    script.text = "1,2,";
    script.delim = ";,";
    script.free_text = 1;
    script.free_delim = 1;
    long blocks = fake_tracker::live_total();

    char *delim = nullptr;
    int free_delim = 0, free_str = 0;
    char *text = adb_print_key_list(sc(R), &first, 17, &delim, &free_delim, &free_str);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(delim, nullptr);
    EXPECT_STREQ(text, "1,2,");
    EXPECT_STREQ(delim, ";,");
    EXPECT_EQ(free_str, 1);
    EXPECT_EQ(free_delim, 1);
    EXPECT_EQ(script.head, &first);
    EXPECT_EQ(script.max_len, 17u);
    // Releasing is the caller's: both pieces are still live.
    EXPECT_EQ(fake_tracker::live_total(), blocks + 2);
    // The pieces came from mtrack_alloc, so they go back through mtrack_free.
    mtrack_free(text);
    mtrack_free(delim);
    EXPECT_EQ(reports::joined(), "");

    script.has_text = false;
    script.free_text = 0;
    // The delimiter is still handed out when the text is NULL; left flagged, it would be a tracked
    // copy that this test had to release.
    script.free_delim = 0;
    EXPECT_EQ(adb_print_key_list(sc(R), &first, 30, &delim, &free_delim, &free_str), nullptr);
    // One report only, as adb_print_key is not involved.
    EXPECT_EQ(reports::all(), std::vector<std::string>{kReturned});
}

TEST_F(KeyRender, DuplicateInsertNamesTheRenderedKey)
{
    struct {
        uint32_t type;
        // The first insert stores &script. Offering the same pointer again gives
        // ADB_ERR_EXISTS_SAME, a different one such as NULL gives ADB_ERR_EXISTS.
        void *second_data;
        int rc;
        std::vector<std::string> reports;
    } cases[] = {
        {U, &script, ADB_ERR_EXISTS_SAME, {"adb_insert: old data found for key 7!\n"}},
        {R, &script, ADB_ERR_EXISTS_SAME, {"adb_insert: old data found for key seven!\n"}},
        {N, nullptr, ADB_ERR_EXISTS, {kResturned, "adb_insert: old data found for key (null)!\n"}},
    };
    script.text = "seven,";
    script.free_text = 1;  // released by the rendering inside the message
    script.free_delim = 1;
    const uint32_t key = 7;
    for (auto &c : cases) {
        SCOPED_TRACE(c.type);
        adb_key_val_t kv = fx::kv(c.type, &key);
        // Key 7 is new to each type in turn, so this insert succeeds every time.
        ASSERT_EQ(adb_insert(db_, &kv, &script), ADB_OK);
        reports::clear();
        // Taken after the first insert, so the stored entry is in the baseline and the refused
        // insert must add nothing to it.
        long blocks = fake_tracker::live_total();
        EXPECT_EQ(adb_insert(db_, &kv, c.second_data), c.rc);
        // Order matters for N: the key is rendered before the message is issued, so the rendering
        // report comes first.
        EXPECT_EQ(reports::all(), c.reports);
        EXPECT_EQ(fake_tracker::live_total(), blocks);
    }
}

}  // namespace
