// The table-driven dispatch object and the shared value functions: lookup
// and enumeration in table order, reference counting, the named-argument
// reader against page objects, copying members between objects, and the
// ownership rules of variants and arrays (ASan sees leaks and double frees).
#include "desktop/IDispatchExBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "desktop/OleUtils.h"
#include "foundation/qvlog.h"
#include "tests/common/log_capture.h"
#include "tests/common/page_object.h"

namespace {

// Ids are neither in order nor contiguous, so lookups must go through the table. The count given
// to the constructor includes the null-named row that ends the table. A method is reported with
// properties 256 and a property with 1.
const IDispatchExEnumerator kTable[] = {
    {"alpha", 300, kMemberMethod},
    {"beta", 12, kMemberProperty},
    {"gamma", 7, kMemberProperty},
    {nullptr, 0, 0},
};

// A table object that counts its destruction and stores property writes.
class TableObject : public IDispatchExBase {
 public:
  // destroyed may be null, which is make_table's default, and then nothing is counted.
  explicit TableObject(int* destroyed) : IDispatchExBase(kTable, 4), destroyed_(destroyed) {}
  // Every id comes back as an int result, so a test can see which member was invoked.
  // RedirectParams reads 300, 12 and 7 this way.
  OleResult Invoke(int32_t id, const OleGuid&, uint32_t, uint16_t, OleDispParams*, OleVariant* result, OleExcepInfo*,
                   uint32_t*) override {
    if (result) OleVariantSetInt(result, id);
    return kOleOk;
  }

 private:
  // The destructor is private, so the object can only go through Release; it bumps the counter so
  // the tests can see exactly when the count reached zero.
  ~TableObject() override {
    if (destroyed_) (*destroyed_)++;
  }
  int* destroyed_;
};

// A destination with one member, "beta", that counts writes.
const IDispatchExEnumerator kBetaTable[] = {{"beta", 5, kMemberProperty}, {nullptr, 0, 0}};
// Only a property-put to id 5 with exactly one argument counts as a write; any other call changes
// nothing.
class BetaOnly : public IDispatchExBase {
 public:
  explicit BetaOnly(int* writes) : IDispatchExBase(kBetaTable, 2), writes_(writes) {}
  OleResult Invoke(int32_t id, const OleGuid&, uint32_t, uint16_t flags, OleDispParams* params, OleVariant*,
                   OleExcepInfo*, uint32_t*) override {
    if (id == 5 && flags == kDispatchPropertyPut && params && params->arg_count == 1) (*writes_)++;
    return kOleOk;
  }

 private:
  int* writes_;
};

// A new TableObject starts with a count of one, as the reference test shows (AddRef returns 2).
// Adopt wraps it for the caller.
OleRef<TableObject> make_table(int* destroyed = nullptr) {
  return OleRef<TableObject>::Adopt(new TableObject(destroyed));
}

}  // namespace

TEST(IDispatchExBase, NamesResolveExactlyAndUnknownOnesGiveZero) {
  auto object = make_table();
  const struct {
    std::vector<const char*> names;
    std::vector<int32_t> ids;
    OleResult result;
  } rows[] = {
      {{"alpha", "beta"}, {300, 12}, kOleOk},
      {{"alpha", "delta"}, {300, 0}, kOleUnknownName},
      {{"Alpha", "gamma"}, {0, 7}, kOleUnknownName},  // case-sensitive; later names still resolved
      {{}, {}, kOleOk},
  };
  for (const auto& r : rows) {
    // Each slot starts at -5, so each row shows that every slot was written: an unknown name
    // leaves 0. A miss makes the call return kOleUnknownName, but the names after it are still
    // resolved.
    std::vector<int32_t> ids(r.names.size(), -5);
    std::vector<const char*> names = r.names;
    EXPECT_EQ(object->GetIDsOfNames(kIidNull, names.data(), uint32_t(names.size()), 0, ids.data()), r.result);
    EXPECT_EQ(ids, r.ids);
  }
  int32_t id = -5;
  // The flags do not keep "gamma" from being found, and an empty name is unknown.
  EXPECT_EQ(object->GetDispID("gamma", 0xFFFF, &id), kOleOk);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(object->GetDispID("", 0, &id), kOleUnknownName);
}

TEST(IDispatchExBase, EnumerationFollowsTableOrder) {
  auto object = make_table();
  std::vector<std::string> seen;
  int32_t id = -1;
  OleResult r;
  // Starting from -1 gives the first member; each call takes the last id and gives the next one,
  // until kOleFalse. Each name returned is a new string that is freed with OleStringFree.
  while ((r = object->GetNextDispID(kDispatchPropertyGet, id, &id)) == kOleOk) {
    char* name = nullptr;
    uint32_t props = 0;
    ASSERT_EQ(object->GetMemberName(id, &name), kOleOk);
    ASSERT_EQ(object->GetMemberProperties(id, 0, &props), kOleOk);
    seen.push_back(std::string(name) + ":" + std::to_string(props));
    OleStringFree(name);
  }
  EXPECT_EQ(r, kOleFalse);
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha:256", "beta:1", "gamma:1"}));

  char* name = nullptr;
  uint32_t props = 0;
  EXPECT_EQ(object->GetMemberName(99, &name), kOleUnknownName);
  EXPECT_EQ(name, nullptr);
  // Id 0 is unknown even though the terminating row holds id 0, so that row is never a member.
  EXPECT_EQ(object->GetMemberProperties(0, 0, &props), kOleUnknownName);
  // An id not in the table ends the walk (and is reported as a fault).
  const uint64_t asserts = assert_failed_count();
  int32_t next = 42;
  EXPECT_EQ(object->GetNextDispID(0, 99, &next), kOleFalse);
  EXPECT_EQ(next, 42);
  EXPECT_EQ(assert_failed_count(), asserts + 1);
}

TEST(IDispatchExBase, InterfacesAndReferenceCounting) {
  int destroyed = 0;
  TableObject* object = new TableObject(&destroyed);
  const struct {
    OleGuid iid;
    bool accepted;
  } rows[] = {
      {kIidIUnknown, true},        {kIidIDispatch, true}, {kIidIDispatchEx, true},
      {kIidIDispatchExBase, true}, {kIidNull, false},     {{0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x47}}, false},
  };
  // An accepted interface hands back the object itself with one more reference, so each is
  // released back to 1. A refused one gets kOleNoInterface and sets out to null.
  for (const auto& r : rows) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(r.iid, &out), r.accepted ? kOleOk : kOleNoInterface);
    EXPECT_EQ(out, r.accepted ? static_cast<void*>(object) : nullptr);
    if (r.accepted) {
      EXPECT_EQ(object->Release(), 1);
    }
  }
  EXPECT_EQ(object->AddRef(), 2);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_EQ(destroyed, 0);
  // The last Release brings the count to zero and runs the private destructor exactly once.
  EXPECT_EQ(object->Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(IDispatchExBase, InvokeExCallsInvoke) {
  auto object = make_table();
  OleVariant out;
  OleVariantInit(&out);
  // InvokeEx passes id 12 to Invoke, which writes it back as an I4.
  EXPECT_EQ(object->InvokeEx(12, 0, kDispatchPropertyGet, nullptr, &out, nullptr, nullptr), kOleOk);
  EXPECT_EQ(out.vt, kVtI4);
  EXPECT_EQ(out.i4, 12);
}

// How a member reads its arguments: one page object, properties by name and
// type; every wrong shape gives the parameter error.
TEST(IDispatchExBase, NamedParamsErrors) {
  auto reader = make_table();
  const char* names[] = {"filename", "width", "topmost"};
  const uint16_t types[] = {kVtString, kVtI4, kVtBool};

  auto good = PageObject::Make();
  good->Set("filename", "a.html").SetInt("width", 640).SetBool("topmost", true);
  auto missing = PageObject::Make();
  missing->Set("filename", "a.html").SetBool("topmost", true);
  auto wrong_type = PageObject::Make();
  wrong_type->Set("filename", "a.html").Set("width", "640").SetBool("topmost", true);

  struct Row {
    const char* what;
    PageCall* call;
    OleResult result;
    PageObject* object;
    int reads;
  };
  // Plain arguments, however many, count as wrong. Only one dispatch argument is read, by property
  // name.
  PageCall two_plain({page_string("a"), page_int(1)});
  PageCall one_string({page_string("a.html")});
  PageCall none(std::vector<OleVariant>{});
  PageCall with_good(good.get());
  PageCall with_missing(missing.get());
  PageCall with_wrong(wrong_type.get());
  const Row rows[] = {
      {"two plain arguments", &two_plain, kOleBadParamCount, nullptr, 0},
      {"one string argument", &one_string, kOleBadParamCount, nullptr, 0},
      {"no argument", &none, kOleBadParamCount, nullptr, 0},
      {"a property missing", &with_missing, kOleBadParamCount, missing.get(), 2},
      {"a property of another type", &with_wrong, kOleBadParamCount, wrong_type.get(), 2},
      {"all present", &with_good, kOleOk, good.get(), 3},
  };
  // reads counts the property reads made on the page object. Reading stops at the first bad name:
  // "width" is absent or a string, so 2 reads and the third is never tried. Strings in out are
  // freed each round through OleClearVariants.
  for (const auto& r : rows) {
    OleVariant out[3];
    for (auto& v : out) OleVariantInit(&v);
    EXPECT_EQ(reader->GetNamedParams(r.call->block(), names, types, out, 3), r.result) << r.what;
    if (r.object) {
      EXPECT_EQ(r.object->reads, r.reads) << r.what;
    }
    if (r.result == kOleOk) {
      EXPECT_STREQ(out[0].str, "a.html");
      EXPECT_EQ(out[1].i4, 640);
      EXPECT_EQ(out[2].boolean, kOleTrue);
    }
    OleClearVariants(out, 3);
  }
  // A null object inside a dispatch variant is no object.
  OleVariant null_object;
  OleVariantInit(&null_object);
  null_object.vt = kVtDispatch;
  // One argument: a dispatch variant whose object pointer is null.
  OleDispParams block = {&null_object, nullptr, 1, 0};
  OleVariant out[3];
  EXPECT_EQ(reader->GetNamedParams(&block, names, types, out, 3), kOleBadParamCount);
  EXPECT_EQ(good->refs(), 2);  // the test's and the call's: nothing kept
}

TEST(IDispatchExBase, RedirectCopiesReadableMembersByName) {
  // The source is a table object (beta and gamma readable, alpha a method);
  // the destination page object knows every name, so all three are written.
  auto source = make_table();
  // The destination is a page object that takes any name, so every member read from the source is
  // written, the method alpha included.
  auto destination = PageObject::Make();
  auto reader = make_table();
  EXPECT_EQ(reader->RedirectParams(source.get(), destination.get()), kOleOk);
  EXPECT_EQ(destination->Get("alpha").i4, 300);
  EXPECT_EQ(destination->Get("beta").i4, 12);
  EXPECT_EQ(destination->Get("gamma").i4, 7);
  // A null source or a null destination gives the parameter error.
  EXPECT_EQ(reader->RedirectParams(nullptr, destination.get()), kOleBadParamCount);
  EXPECT_EQ(reader->RedirectParams(source.get(), nullptr), kOleBadParamCount);

  // A destination that lacks a name: that name is logged and skipped, the
  // others are still written.
  int writes = 0;
  auto narrow = OleRef<BetaOnly>::Adopt(new BetaOnly(&writes));
  // This call drops the lines logged so far, so that the next call returns only the lines this
  // RedirectParams writes.
  new_main_log_lines();
  EXPECT_EQ(reader->RedirectParams(source.get(), narrow.get()), kOleOk);
  EXPECT_EQ(writes, 1);
  const std::string log = new_main_log_lines();
  EXPECT_NE(log.find("RedirectParams error: param \"alpha\" not found in destination dispatcher"), std::string::npos)
      << log;
  EXPECT_NE(log.find("param \"gamma\" not found"), std::string::npos);
}

TEST(OleUtils, VariantCopyAndClearOwnership) {
  OleVariant source, copy;
  OleVariantInit(&source);
  OleVariantInit(&copy);
  OleVariantSetString(&source, "folder");
  ASSERT_EQ(OleVariantCopy(&copy, &source), kOleOk);
  // The copy owns its own string: it is still readable after the source is cleared, and the
  // cleared source is left empty.
  OleVariantClear(&source);
  EXPECT_STREQ(copy.str, "folder");
  EXPECT_EQ(source.vt, kVtEmpty);

  // Objects: a copy holds a reference, clearing gives it back.
  auto page = PageObject::Make();
  // Putting the object into a variant takes a reference, and copying the variant takes another.
  OleVariantSetDispatch(&source, page.get());
  EXPECT_EQ(page->refs(), 2);
  ASSERT_EQ(OleVariantCopy(&copy, &source), kOleOk);  // the string copy is freed first
  EXPECT_EQ(page->refs(), 3);
  OleVariantClear(&copy);
  OleVariantClear(&source);
  EXPECT_EQ(page->refs(), 1);

  // Scalars keep their width.
  const struct {
    uint16_t vt;
    uint64_t bits;
  } rows[] = {{kVtI2, 0xFFFE}, {kVtI4, 0x80000001}, {kVtR8, 0x400921FB54442D18},
              {kVtUI1, 0xAB},  {kVtBool, 0xFFFF},   {kVtI8, 0x8000000000000001},
              {kVtNull, 0}};
  for (const auto& r : rows) {
    OleVariantInit(&source);
    source.vt = r.vt;
    // The full 64 bits are written, but the copy must carry only the type's width. For kVtUI1 with
    // 0xAB, copy.ui8 must be exactly 0xAB, with the upper seven bytes zero; kVtNull copies no
    // payload.
    source.ui8 = r.bits;
    ASSERT_EQ(OleVariantCopy(&copy, &source), kOleOk) << r.vt;
    EXPECT_EQ(copy.vt, r.vt);
    const uint64_t mask = r.vt == kVtUI1                       ? 0xFF
                          : (r.vt == kVtI2 || r.vt == kVtBool) ? 0xFFFF
                          : (r.vt == kVtI4)                    ? 0xFFFFFFFF
                          : r.vt == kVtNull                    ? 0
                                                               : ~0ull;
    EXPECT_EQ(copy.ui8, r.bits & mask) << r.vt;
    OleVariantClear(&copy);
  }

  // Types without a rule fail, and both leave an empty variant behind.
  const uint64_t asserts = assert_failed_count();
  OleVariantInit(&source);
  // A vt for which neither copy nor clear has a rule.
  source.vt = 0x4000;
  source.ui8 = 1234;
  OleVariantSetString(&copy, "kept?");
  // The copy fails and still empties the destination, freeing the string it held. The clear that
  // follows fails as well, and it too leaves the variant empty with a zero payload.
  EXPECT_EQ(OleVariantCopy(&copy, &source), kOleFail);
  EXPECT_EQ(copy.vt, kVtEmpty);
  EXPECT_EQ(OleVariantClear(&source), kOleFail);
  EXPECT_EQ(source.vt, kVtEmpty);
  EXPECT_EQ(source.ui8, 0u);
  EXPECT_GE(assert_failed_count(), asserts + 2);
  // A null destination or source is an invalid argument, while clearing a null variant succeeds.
  EXPECT_EQ(OleVariantCopy(nullptr, &source), kOleInvalidArg);
  EXPECT_EQ(OleVariantCopy(&copy, nullptr), kOleInvalidArg);
  EXPECT_EQ(OleVariantClear(nullptr), kOleOk);
}

TEST(OleUtils, ArraysOfVariants) {
  OleArray* array = OleArrayCreateVariants(3, 2);  // indices 2, 3, 4
  ASSERT_NE(array, nullptr);
  // The elements are variants stored one after another from data; slots 0 and 2 stand for indices
  // 2 and 4.
  OleVariant* elements = static_cast<OleVariant*>(array->data);
  OleVariantSetString(&elements[0], "first");
  OleVariantSetInt(&elements[2], 9);
  EXPECT_EQ(OleArrayGetUBound(array, 1), 5);

  const struct {
    int32_t index;
    OleResult result;
  } rows[] = {{1, kOleBadIndex}, {2, kOleOk}, {4, kOleOk}, {5, kOleBadIndex}, {-2147483647 - 1, kOleBadIndex}};
  for (const auto& r : rows) {
    OleVariant out;
    OleVariantInit(&out);
    // A successful get copies the element into out, which owns it until OleVariantClear. locks
    // being 0 afterwards shows that each get gave its lock back.
    EXPECT_EQ(OleArrayGetElement(array, &r.index, &out), r.result) << r.index;
    if (r.index == 2) {
      EXPECT_STREQ(out.str, "first");
    }
    if (r.index == 4) {
      EXPECT_EQ(out.i4, 9);
    }
    OleVariantClear(&out);
  }
  EXPECT_EQ(array->locks, 0u);
  int32_t index = 2;
  // A null output is an invalid argument even for a valid index.
  EXPECT_EQ(OleArrayGetElement(array, &index, nullptr), kOleInvalidArg);

  // An array inside a variant goes with it; its strings are freed.
  OleVariant holder;
  OleVariantInit(&holder);
  holder.vt = kVtVariantArray;
  holder.array = array;
  EXPECT_EQ(OleVariantClear(&holder), kOleOk);
  EXPECT_EQ(holder.vt, kVtEmpty);

  // Two dimensions, plain elements: the first dimension is most significant.
  OleArray* grid = static_cast<OleArray*>(calloc(1, sizeof(OleArray) + sizeof(OleArrayBound)));
  grid->dims = 2;
  grid->element_size = sizeof(int32_t);
  grid->bounds[0] = {2, 0};
  grid->bounds[1] = {3, 1};
  int32_t* cells = static_cast<int32_t*>(calloc(6, sizeof(int32_t)));
  for (int i = 0; i < 6; i++) cells[i] = 10 * i;
  grid->data = cells;
  const int32_t at[] = {1, 2};  // flat index 1 * 3 + (2 - 1) = 4
  int32_t cell = 0;
  EXPECT_EQ(OleArrayGetElement(grid, at, &cell), kOleOk);
  EXPECT_EQ(cell, 40);
  // OleArrayDestroy frees the grid and its cells; given null, it does nothing and reports success.
  EXPECT_EQ(OleArrayDestroy(grid), kOleOk);
  EXPECT_EQ(OleArrayDestroy(nullptr), kOleOk);
}

TEST(OleUtils, StringsAndExceptionRecords) {
  // Duplicating null gives null, and freeing null succeeds.
  EXPECT_EQ(OleStringDup(nullptr), nullptr);
  char* copy = OleStringDup("text");
  EXPECT_STREQ(copy, "text");
  EXPECT_EQ(OleStringFree(copy), kOleOk);
  EXPECT_EQ(OleStringFree(nullptr), kOleOk);

  OleExcepInfo record;
  // Init nulls the record's string fields. Clear frees the three duplicated strings and nulls them
  // again.
  OleExcepInfoInit(&record);
  EXPECT_EQ(record.source, nullptr);
  record.source = OleStringDup("s");
  record.description = OleStringDup("d");
  record.help_file = OleStringDup("h");
  OleExcepInfoClear(&record);
  EXPECT_EQ(record.description, nullptr);
}
