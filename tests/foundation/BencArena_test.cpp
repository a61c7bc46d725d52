// Tests of documents read into one arena: parts taken out of a document live
// on after it, a read document can be changed like any value, and documents
// released from several threads at once give everything back. Use after free
// and leaks show in the sanitizer build, where every arena object is a heap
// block of its own.
#include "foundation/BencArena.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/bencoding.h"

namespace {

std::string bencoded(const BencEntity& v) {
  CharBuffer out;
  v.serialize_to(out);
  return std::string(out.begin(), static_cast<size_t>(out.size()));
}

BencEntity read(const std::string& text) {
  BencEntity v;
  EXPECT_NE(v.parse(text.data(), text.data() + text.size()), nullptr) << text;
  return v;
}

const std::string kDoc =
    "d4:listl3:one3:twod1:ki7eee4:main"
    "d4:name5:hello4:sizei42ee5:title3:doce";

}  // namespace

TEST(BencArena, PartsTakenOutOfADocumentOutliveIt) {
  BencEntity main, list, title;
  for (bool inplace : {false, true}) {
    std::vector<BencEntity> kept;
    BencInplaceBuffer buffer(kDoc.data(), kDoc.size());
    {
      BencEntity doc;
      if (inplace)
        ASSERT_NE(doc.parse_inplace(buffer), nullptr);
      else
        doc = read(kDoc);
      kept.emplace_back(std::move(*doc.find("main")->find("name")));
      main = std::move(*doc.find("main"));
      list.move_from(*doc.find("list"));
      title = std::move(*doc.find("title"));
      EXPECT_EQ(doc.find("main")->type(), BENC_NONE);
    }
    // The document is gone; what was taken out of it is whole.
    EXPECT_EQ(main.find("name")->type(), BENC_NONE);
    EXPECT_EQ(std::string(kept[0].get_bytes()), "hello");
    EXPECT_FALSE(kept[0].string_array()->borrowed);
    EXPECT_EQ(main.get_int("size"), 42);
    EXPECT_EQ(bencoded(list), "l3:one3:twod1:ki7eee");
    EXPECT_EQ(std::string(title.get_bytes()), "doc");
    // A string taken out no longer depends on the document's memory.
    EXPECT_FALSE(title.string_array()->borrowed);
  }
}

TEST(BencArena, AReadDocumentChangesLikeAnyValue) {
  BencEntity doc = read(kDoc);
  BencEntity* main = doc.find("main");
  main->find("name")->set_string("a much longer name than before", -1);
  main->erase("size");
  for (int i = 0; i < 100; i++) main->set_int(("k" + std::to_string(i)).c_str(), i);
  BencEntity* list = doc.find("list");
  for (int i = 0; i < 100; i++) list->list_append_string("x");
  list->list_at(2)->find("k")->set_int64(8);
  list->list_at(0)->set_string("ONE", 3);

  EXPECT_EQ(main->get_string("name"), "a much longer name than before");
  EXPECT_EQ(main->find("size"), nullptr);
  EXPECT_EQ(main->get_int("k99"), 99);
  EXPECT_EQ(list->list_size(), 103);
  EXPECT_EQ(bencoded(*list->list_at(2)), "d1:ki8ee");
  EXPECT_EQ(std::string(list->list_get_bytes(0)), "ONE");

  // Copies are independent of the document.
  BencEntity copy(doc);
  doc.free();
  EXPECT_EQ(copy.find("main")->get_int("k7"), 7);

  // Repeated keys in keep-last mode and refused documents give their memory
  // back as they go.
  BencEntity repaired;
  std::string twice = "d1:a3:one1:ai2e1:bl1:xee";
  BencDuplicates dups;
  ASSERT_NE(repaired.parse_keep_last(twice.data(), twice.data() + twice.size(), &dups), nullptr);
  EXPECT_EQ(repaired.get_int("a"), 2);
  std::string broken = "d1:al1:x1:yd1:k";
  BencEntity refused;
  EXPECT_EQ(refused.parse(broken.data(), broken.data() + broken.size()), nullptr);
  EXPECT_EQ(refused.type(), BENC_NONE);
}

TEST(BencArena, DocumentsReleasedOnSeveralThreadsAtOnce) {
  // One document, its parts moved to threads that drop them at the same time
  // as the document itself goes.
  std::string big = "l";
  for (int i = 0; i < 2000; i++)
    big += "d4:name" + std::to_string(std::to_string(i).size() + 1) + ":n" + std::to_string(i) + "4:subsl1:a1:bee";
  big += "e";
  for (int round = 0; round < 20; round++) {
    BencEntity doc = read(big);
    std::vector<BencEntity> parts(4);
    for (int t = 0; t < 4; t++) parts[t] = std::move(*doc.list_at(t * 100));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&parts, t] {
        BencEntity mine = std::move(parts[t]);
        EXPECT_EQ(mine.get_list("subs")->list_size(), 2);
      });
    doc.free();
    for (auto& th : threads) th.join();
  }
}
