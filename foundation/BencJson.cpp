// BencJson: JSON events turned into BencEntity values, with the same nesting
// cap as the bencode reader.
#include "foundation/BencJson.h"

#include "foundation/BencParser.h"

BencEntity* BencJson::BuildMode::add(BencEntity& value) {
  if (!container) {  // inside a value that is being discarded
    value.free();
    return nullptr;
  }
  if (!dict) return container->list_append(value);
  // A repeated key keeps its first value; a repeated object or array is
  // dropped whole rather than merged into the first one.
  BencDict* d = container->dict_items();
  if (d->find(BencArray<char>::view(key.data(), key.size())) != d->end()) {
    value.free();
    return nullptr;
  }
  return container->insert_key(key.data(), key.size(), value);
}

BencJson::BencJson(bool allow_comments) : JsonParser(allow_comments) {
  result_.init_list();
  BuildMode root;
  root.container = &result_;
  stack_.push_back(std::move(root));
}

BencJson::BencJson(const char* text, int64_t length, bool allow_comments) : BencJson(allow_comments) {
  if (parse(text, length) == kOk) parse(nullptr);
}

void BencJson::add(BencEntity& value) {
  if (stack_.empty()) return;
  stack_.back().add(value);
}

void BencJson::open(bool dict) {
  // The root record is not a container of the document.
  if (static_cast<int>(stack_.size()) > kBencMaxDepth) {
    too_deep_ = true;
    cancel();
    return;
  }
  BencEntity fresh;
  if (dict)
    fresh.init_dict();
  else
    fresh.init_list();
  BuildMode mode;
  mode.dict = dict;
  mode.container = stack_.back().add(fresh);
  stack_.push_back(std::move(mode));
}

void BencJson::on_map_key(const char* key, size_t length) {
  if (!stack_.empty()) stack_.back().key.assign(key, length);
}

void BencJson::on_start_map() { open(true); }
void BencJson::on_start_array() { open(false); }

void BencJson::on_end_map() {
  if (stack_.size() > 1) stack_.pop_back();
}
void BencJson::on_end_array() {
  if (stack_.size() > 1) stack_.pop_back();
}

void BencJson::on_string(const char* text, size_t length) {
  BencEntity v;
  v.init_bytes(text, static_cast<int64_t>(length));
  add(v);
}

void BencJson::on_int(int64_t value) {
  BencEntity v;
  v.set_int64(value);
  add(v);
}

void BencJson::on_double(double value) {
  BencEntity v;
  v.set_double(value);
  add(v);
}

void BencJson::on_bool(int value) {
  BencEntity v;
  v.set_json_bool(value != 0);
  add(v);
}

void BencJson::on_null() {
  BencEntity v;
  add(v);
}
