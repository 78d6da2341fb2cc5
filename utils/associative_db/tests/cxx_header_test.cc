// adb.hpp in a program built without exceptions and RTTI, with the
// project's warnings, linked with dodude_zu.so alone: every operation is
// noexcept, and a short run through the face works against the real library
// (no tracker here: the library falls back to malloc).
#include "adb.hpp"

#include <cstdio>
#include <utility>

#if defined(__cpp_exceptions) || defined(__GXX_RTTI)
#error "build this test with -fno-exceptions -fno-rtti"
#endif

// Every class template the header defines, instantiated in full.
template class adbxx::key_range<uint32_t, int>;
template class adbxx::key_range<>;
template class adbxx::key_list<std::array<uint8_t, 6>, int>;
template class adbxx::walk_range<uint64_t, char>;
template struct adbxx::result<adbxx::key_lists>;
template class adbxx::span<adb_key_n_val_t>;

namespace {

using mac = std::array<uint8_t, 6>;
// Each constant ties a type id to its key and data types, so the calls below pass plain values
// such as 10 instead of filling in an adb_key_val_t.
constexpr adbxx::typed<uint32_t, int> vlans{1};
constexpr adbxx::typed<mac, int> macs{2};

int failures = 0;

// Records a failure and carries on, so one run reports every failed check; main turns the count
// into the exit status.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        failures++;
    }
}

}  // namespace

// blocks_header_test.cc: adb_blocks.h alone.
int blocks_header_check(adb_t *db, uint32_t type, const adb_key_val_t *key);
// A walk's callable as a function.
void count_walked(uint16_t, int *) {}

int main()
{
    // The descriptor for vlans holds the pointer from head(), so the list has to outlive its uses.
    // Being static, it is still there when descs creates the second database further down.
    static const adbxx::ast_list to_macs(macs.id);
    const adb_key_type_t descs[] = {
        adbxx::describe(vlans, ADB_HASHTABLE | ADB_TREE, to_macs.head()),
        adbxx::describe(macs, ADB_HASHTABLE),
    };
    adbxx::database db = adbxx::database::create(descs);
    check(static_cast<bool>(db), "create");

    int data = 0;
    // The operand of noexcept is never evaluated: nothing here is inserted or removed, and
    // std::move(db) leaves db intact for the checks that follow.
    static_assert(noexcept(db.insert(vlans, 1, &data)) && noexcept(db.find(vlans, 1)) &&
                      noexcept(db.remove(vlans, 1)) && noexcept(db.walk(vlans)) &&
                      noexcept(db.associate(vlans, 1, macs, {mac{}})) &&
                      noexcept(db.associated(vlans, 1, macs, ADB_AST_FORWARD)) &&
                      noexcept(db.associations(vlans, 1, ADB_AST_FORWARD)) && noexcept(db.to_arrays()) &&
                      noexcept(db.to_chunks(1)) && noexcept(db.types()) && noexcept(adbxx::database()) &&
                      noexcept(adbxx::database(std::move(db))) && noexcept(db.update(vlans, 1, &data)) &&
                      noexcept(db.association_count(vlans, 1, macs, ADB_AST_FORWARD)) && noexcept(db.check()) &&
                      noexcept(db.walk(vlans, 1)) && noexcept(db.associated(vlans, {1, 2}, macs, ADB_AST_FORWARD)) &&
                      noexcept(db.dump(1, vlans)) && noexcept(db.print_associations(1, vlans, ADB_AST_FORWARD)) &&
                      noexcept(db.state(vlans, 1)) && noexcept(db.for_each(vlans, count_walked)),
                  "the face never throws");
    static_assert(sizeof(adb_type_stats_t) == 40, "the statistics record is 40 bytes at every word size");

    check(db.insert(vlans, 10, &data) == adbxx::status::ok, "insert");
    check(db.insert(vlans, 10, &data) == adbxx::status::exists_same, "insert twice");
    // Neither address was inserted beforehand; associating them creates their entries as dummies,
    // which the state check below relies on. They are given with last byte 5 before 4, so that the
    // next check can tell key order from the order of association.
    check(db.associate(vlans, 10, macs, {mac{0, 1, 2, 3, 4, 5}, mac{0, 1, 2, 3, 4, 4}}) == adbxx::status::ok,
          "associate");

    auto lists = db.associated(vlans, 10, macs, ADB_AST_FORWARD);
    // ok() comes first, so the list is read only when the call succeeded.
    check(lists.ok() && lists->size() == 2 && (*lists->begin()).key[5] == 4, "associated, ascending");

    unsigned walked = 0;
    for (auto [key, d] : db.walk(vlans))
        walked += key == 10 && d == &data;
    check(walked == 1, "walk");
    check(db.for_each(vlans, count_walked) == adbxx::status::ok, "for_each with a function");
    unsigned peers = 0;
    // Returning false ends the walk. The first call raises peers to 1, and 1 < 1 is false, so the
    // second address is not visited; a walk stopped this way still reports ok.
    check(db.for_each_association(vlans, 10, macs, ADB_AST_FORWARD, [&](const mac &, void *) { return ++peers < 1; }) ==
                  adbxx::status::ok &&
              peers == 1,
          "for_each_association, stopped");
    check(db.state(macs, mac{0, 1, 2, 3, 4, 5}).value == adbxx::entry_state::dummy, "state");
    // No data type is named here, so the callback below takes its data as void *. Both constants
    // are constexpr, which also shows that a descriptor can be built at compile time.
    constexpr adbxx::typed<adbxx::str_key<8>> names{7};
    constexpr adb_key_type_t named = adbxx::describe(names, ADB_TREE);
    static_assert(named.key_len == 8, "a string key of 8 bytes");
    adbxx::database strs = adbxx::database::create(&named, 1);
    unsigned n = 0;
    check(strs.insert(names, "eth0", nullptr) == adbxx::status::ok &&
              strs.for_each(names, [&](const adbxx::str_key<8> &k, void *) { n += k == "eth0"; }) ==
                  adbxx::status::ok &&
              n == 1,
          "string keys");

    // The C key record holds the address of its key, so the value needs a named object that lives
    // through the call.
    const uint32_t ten = 10;
    const adb_key_val_t key_ten = {vlans.id, 4, &ten};
    check(blocks_header_check(db.get(), vlans.id, &key_ten), "building blocks");

    auto set = db.to_arrays();
    check(set.ok() && set->size() == 2, "to_arrays");
    adbxx::database copy = adbxx::database::create(descs);
    // The find must return the address of the same data object: the arrays carry the user's
    // pointer, not a copy of the int behind it.
    check(copy.from_arrays(set.value) == adbxx::status::ok && copy.find(vlans, 10).value == &data, "from_arrays");

    auto table = db.to_chunks(1);
    check(table.ok() && table->count() == 1, "to_chunks");

    // Comes after the checks on db above, which need key 10 and its associations. Dropping the
    // back references takes away the only thing that kept the two addresses, so the size falls to
    // 0.
    check(db.remove(vlans, 10, adbxx::backrefs::drop).value == &data, "remove");
    check(db.size() == 0, "the dummies went with the associations");
    std::printf("%s\n", failures ? "cxx_header_test: FAILED" : "cxx_header_test: ok");
    // The count is reduced to 0 or 1, because a POSIX exit status keeps only the low 8 bits and
    // 256 failures would read as success.
    return failures ? 1 : 0;
}
