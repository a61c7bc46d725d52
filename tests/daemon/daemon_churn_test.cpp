// Three real daemons on 127.0.0.1 share one folder while each device makes
// random changes: files created, overwritten, appended to, truncated and
// deleted, folders made and deleted whole, files and folders renamed and
// moved. Devices are killed with SIGKILL in the middle of a round (their
// user goes on changing files while they are down) and after it (while they
// download), and started again. The changes of one round never touch what
// another device touches in that round, so the folder each round must end
// with is known: a model of it is kept, and after each round every device's
// tree must match it. What does not is named: lost (in the model, not on
// disk), brought back (a path deleted or renamed away that is there again),
// undone (a file holding an older version of itself) or emptied.
//
// The operations come from a seeded generator: QV_CHURN_SEED picks the
// seed (printed with every failure), QV_CHURN_ROUNDS the number of rounds,
// QV_E2E_FULL=1 larger files and more changes per round. QV_CHURN_KEEP=dir
// copies the devices' folders and storage (their logs) there when a round
// fails or the last one ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kDevices = 3;
// A bound on each round's convergence, not a speed target.
constexpr int kRoundSeconds = 240;
// Trees that agree with each other but not with the model, unchanged this
// long, have settled on a wrong state.
constexpr int kSettledSeconds = 20;

int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

// What the folder holds: path -> a folder, or a file with its bytes' hash
// and size.
struct Item {
  bool folder = false;
  uint64_t size = 0;
  std::string sha1;
  bool operator==(const Item& o) const { return folder == o.folder && size == o.size && sha1 == o.sha1; }
};
using Model = std::map<std::string, Item>;

bool below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}
bool at_or_below(const std::string& path, const std::string& root) { return path == root || below(path, root); }
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

struct Op {
  enum Kind { kCreate, kMkdir, kOverwrite, kAppend, kTruncate, kDelete, kRename } kind;
  int device = 0;
  std::string path, to, bytes;
  uint64_t keep = 0;

  std::string Describe() const {
    static const char* names[] = {"create", "mkdir", "overwrite", "append", "truncate", "delete", "rename"};
    std::string s = sync_pair::Pair::Name(device) + " " + names[kind] + " " + path;
    if (kind == kRename) s += " -> " + to;
    if (kind == kCreate || kind == kOverwrite || kind == kAppend) s += " (" + std::to_string(bytes.size()) + " B)";
    if (kind == kTruncate) s += " to " + std::to_string(keep) + " B";
    return s;
  }
};

// The model after `op`; `contents` keeps the bytes of every file of the
// model, so that appends and truncations know what they start from.
void apply(const Op& op, Model* model, std::map<std::string, std::string>* contents) {
  auto set_file = [&](const std::string& path, const std::string& bytes) {
    (*contents)[path] = bytes;
    (*model)[path] = Item{false, bytes.size(), sync_pair::sha1_of_bytes(bytes)};
  };
  switch (op.kind) {
    case Op::kCreate:
    case Op::kOverwrite: set_file(op.path, op.bytes); break;
    case Op::kAppend: set_file(op.path, (*contents)[op.path] + op.bytes); break;
    case Op::kTruncate: set_file(op.path, (*contents)[op.path].substr(0, op.keep)); break;
    case Op::kMkdir: (*model)[op.path] = Item{true, 0, ""}; break;
    case Op::kDelete:
    case Op::kRename: {
      Model moved;
      std::map<std::string, std::string> moved_bytes;
      for (auto it = model->begin(); it != model->end();) {
        if (!at_or_below(it->first, op.path)) {
          ++it;
          continue;
        }
        if (op.kind == Op::kRename) {
          const std::string to = op.to + it->first.substr(op.path.size());
          moved[to] = it->second;
          if (contents->count(it->first)) moved_bytes[to] = (*contents)[it->first];
        }
        contents->erase(it->first);
        it = model->erase(it);
      }
      for (auto& [p, item] : moved) (*model)[p] = item;
      for (auto& [p, b] : moved_bytes) (*contents)[p] = b;
      break;
    }
  }
}

// Makes the change on a device's folder; false (with the reason in `why`)
// when the file system refuses it.
bool perform(const Op& op, const std::string& root, std::string* why) {
  const std::string at = root + "/" + op.path;
  auto fail = [&](const char* what) {
    *why = std::string(what) + " " + at + ": " + strerror(errno);
    return false;
  };
  switch (op.kind) {
    case Op::kCreate:
    case Op::kOverwrite:
    case Op::kAppend: {
      FILE* f = fopen(at.c_str(), op.kind == Op::kAppend ? "ab" : "wb");
      if (!f) return fail("open");
      bool ok = fwrite(op.bytes.data(), 1, op.bytes.size(), f) == op.bytes.size();
      return fclose(f) == 0 && ok ? true : fail("write");
    }
    case Op::kTruncate: return truncate(at.c_str(), static_cast<off_t>(op.keep)) == 0 ? true : fail("truncate");
    case Op::kMkdir: return mkdir(at.c_str(), 0755) == 0 ? true : fail("mkdir");
    case Op::kDelete: {
      int status = 0;
      run_command("rm -rf '" + at + "'", &status);
      return status == 0 ? true : fail("rm -rf");
    }
    case Op::kRename: return rename(at.c_str(), (root + "/" + op.to).c_str()) == 0 ? true : fail("rename");
  }
  return false;
}

// Chooses the changes of one round. Each device works on its own view of the
// folder (the round's start and its own changes); a change may not touch a
// path another device touched this round, nor anything above or below it,
// so that no two devices' changes of a round conflict. A file's content is
// set at most once a round: two versions of one size written within the
// same second could not be told apart on disk.
class Planner {
 public:
  Planner(uint64_t seed, bool full) : rng_(seed), full_(full) {}

  void BeginRound(const Model& model, const std::map<std::string, std::string>& contents) {
    model_ = model;
    for (int d = 0; d < kDevices; d++) {
      view_[d] = model;
      bytes_[d] = contents;
    }
    claims_.clear();
    written_.clear();
  }

  // One change by the device, or false when none fits.
  bool Next(int device, Op* op) {
    for (int attempt = 0; attempt < 50; attempt++) {
      if (Try(device, op)) {
        for (const std::string& p : Touched(*op)) claims_.emplace(p, device);
        if (op->kind == Op::kCreate || op->kind == Op::kOverwrite || op->kind == Op::kAppend ||
            op->kind == Op::kTruncate)
          written_.insert(op->path);
        if (op->kind == Op::kRename)
          for (const auto& [p, item] : view_[device])
            if (at_or_below(p, op->path)) written_.insert(op->to + p.substr(op->path.size()));
        apply(*op, &view_[device], &bytes_[device]);
        std::map<std::string, std::string> unused;
        apply(*op, &model_, &unused);
        return true;
      }
    }
    return false;
  }

  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  size_t FileSize() {
    uint64_t r = rng_() % 100;
    if (r < 8) return 0;
    if (full_ && r < 12) return 1 + rng_() % (4u << 20);
    return 1 + rng_() % (full_ ? (256u << 10) : (8u << 10));
  }
  std::mt19937_64& Rng() { return rng_; }

  // A fresh name, or now and then one that was used before.
  std::string FreshName(bool folder) {
    if (!used_names_.empty() && rng_() % 5 == 0) {
      auto it = used_names_.begin();
      std::advance(it, static_cast<long>(rng_() % used_names_.size()));
      if ((*it)[0] == (folder ? 'd' : 'f')) return *it;
    }
    std::string name = std::string(folder ? "d" : "f") + std::to_string(++counter_);
    if (!folder && rng_() % 3 == 0) name += ".txt";
    used_names_.insert(name);
    return name;
  }

 private:
  // The paths a change touches: its path and for a rename its destination.
  static std::vector<std::string> Touched(const Op& op) {
    std::vector<std::string> t{op.path};
    if (op.kind == Op::kRename) t.push_back(op.to);
    return t;
  }
  // No other device touched the path, anything above it or below it.
  bool Free(int device, const std::string& path) const {
    for (const auto& [p, d] : claims_)
      if (d != device && (at_or_below(path, p) || below(p, path))) return false;
    return true;
  }
  // A fresh name in `parent` ("" the root) for the device: the parent is
  // in its view and no other device touched it or anything above it, and the
  // name is nowhere, nor touched this round.
  bool NewPathIn(int device, const std::string& parent, bool folder, std::string* out) {
    if (!parent.empty()) {
      auto it = view_[device].find(parent);
      if (it == view_[device].end() || !it->second.folder) return false;
      for (const auto& [p, d] : claims_)
        if (d != device && at_or_below(parent, p)) return false;
    }
    std::string path = (parent.empty() ? "" : parent + "/") + FreshName(folder);
    if (view_[device].count(path) || model_.count(path)) return false;
    for (const auto& [p, d] : claims_)
      if (at_or_below(p, path)) return false;
    *out = path;
    return true;
  }
  bool NewPath(int device, bool folder, std::string* out) {
    std::vector<std::string> folders{""};
    for (const auto& [p, item] : view_[device])
      if (item.folder) folders.push_back(p);
    return NewPathIn(device, folders[rng_() % folders.size()], folder, out);
  }
  bool Existing(int device, bool folder, std::string* out) {
    std::vector<std::string> all;
    for (const auto& [p, item] : view_[device])
      if (item.folder == folder) all.push_back(p);
    if (all.empty()) return false;
    *out = all[rng_() % all.size()];
    return Free(device, *out);
  }

  bool Try(int device, Op* op) {
    op->device = device;
    op->to.clear();
    op->bytes.clear();
    uint64_t r = rng_() % 100;
    if (r < 22) {
      op->kind = Op::kCreate;
      if (!NewPath(device, false, &op->path)) return false;
      op->bytes = Bytes(FileSize());
      return true;
    }
    if (r < 30) {
      op->kind = Op::kMkdir;
      return NewPath(device, true, &op->path);
    }
    if (r < 62) {
      if (!Existing(device, false, &op->path) || written_.count(op->path)) return false;
      const std::string& now = bytes_[device][op->path];
      uint64_t k = rng_() % 3;
      if (k == 0 || now.empty()) {
        op->kind = Op::kOverwrite;
        op->bytes = Bytes(FileSize());
      } else if (k == 1) {
        op->kind = Op::kAppend;
        op->bytes = Bytes(1 + rng_() % 4096);
      } else {
        op->kind = Op::kTruncate;
        op->keep = rng_() % now.size();
      }
      return true;
    }
    if (r < 76) {
      op->kind = Op::kDelete;
      return Existing(device, rng_() % 4 == 0, &op->path);
    }
    op->kind = Op::kRename;
    bool folder = rng_() % 3 == 0;
    if (!Existing(device, folder, &op->path)) return false;
    std::string to;
    // A new name beside it, or a move into another folder.
    if (!(rng_() % 2 == 0 ? NewPathIn(device, parent_of(op->path), folder, &to) : NewPath(device, folder, &to)))
      return false;
    if (at_or_below(to, op->path)) return false;
    op->to = to;
    return true;
  }

  std::mt19937_64 rng_;
  bool full_;
  uint64_t counter_ = 0;
  std::set<std::string> used_names_;
  Model model_;
  Model view_[kDevices];
  std::map<std::string, std::string> bytes_[kDevices];
  std::multimap<std::string, int> claims_;
  std::set<std::string> written_;
};

class DaemonChurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    devices = std::make_unique<sync_pair::Pair>(dir, fresh_secret(), kDevices);
    // Devices merge every few seconds instead of every ten, so that rounds
    // end sooner; what a merge does is the same.
    for (int d = 0; d < kDevices; d++)
      devices->SetGlobals(d, ", \"sync_state_with_peer_interval\": 3, \"state_notify_interval\": 3");
  }
  void TearDown() override {
    if (!devices) return;
    for (int d = 0; d < kDevices; d++) devices->Stop(d, SIGTERM);
  }

  // A device's tree in the model's terms (".sync" left out).
  static Model TreeOf(const std::string& root, bool hashes) {
    Model m;
    for (const auto& [path, node] : sync_pair::snapshot(root, hashes)) {
      Item item;
      item.folder = node.type == 'd';
      item.size = node.size;
      item.sha1 = node.type == 'f' ? (hashes ? node.sha1 : "") : node.type == 'l' ? "link:" + node.link : "";
      m[path] = item;
    }
    return m;
  }
  static Model WithoutHashes(const Model& m) {
    Model out = m;
    for (auto& [p, item] : out) item.sha1.clear();
    return out;
  }

  // How a device's tree differs from the model, each difference named.
  std::string Judge(int device, const Model& tree) const {
    std::string out;
    auto note = [&](const std::string& line) { out += "  " + line + "\n"; };
    const std::string sha1_empty = sync_pair::sha1_of_bytes("");
    for (const auto& [path, want] : model) {
      auto it = tree.find(path);
      if (it == tree.end()) {
        note("lost: " + path);
      } else if (!(it->second == want)) {
        const Item& got = it->second;
        if (got.folder != want.folder)
          note("wrong type: " + path);
        else if (got.sha1 == sha1_empty && want.size > 0)
          note("emptied: " + path + " (" + std::to_string(want.size) + " B expected)");
        else if (versions.count(path) && versions.at(path).count(got.sha1))
          note("undone: " + path + " holds an older version (" + std::to_string(got.size) + " B, " +
               std::to_string(want.size) + " B expected)");
        else
          note("differs: " + path + " (" + std::to_string(got.size) + " B, " + std::to_string(want.size) +
               " B expected)");
      }
    }
    for (const auto& [path, got] : tree) {
      if (model.count(path)) continue;
      if (gone.count(path))
        note(std::string("brought back: ") + path + (got.folder ? " (folder)" : "") +
             (!got.folder && got.size == 0 ? " (empty)" : "") + ", gone since round " + std::to_string(gone.at(path)));
      else
        note("unexpected: " + path);
    }
    return out.empty() ? "" : sync_pair::Pair::Name(device) + ":\n" + out;
  }

  // Waits until every device holds the model; "" then, else what differs.
  std::string WaitRound() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRoundSeconds);
    const Model names = WithoutHashes(model);
    std::vector<Model> last;
    auto settled_since = std::chrono::steady_clock::now();
    for (;;) {
      bool cheap = true;
      for (int d = 0; d < kDevices && cheap; d++) cheap = TreeOf(devices->Folder(d), false) == names;
      std::vector<Model> trees;
      if (cheap) {
        bool all = true;
        for (int d = 0; d < kDevices; d++) {
          trees.push_back(TreeOf(devices->Folder(d), true));
          all = all && trees.back() == model;
        }
        // Every copy of a file agrees in time and permissions too.
        if (all && devices->WaitConverged(0).empty()) return "";
      }
      const auto now = std::chrono::steady_clock::now();
      if (!cheap || trees.empty()) {
        trees.clear();
        for (int d = 0; d < kDevices; d++) trees.push_back(TreeOf(devices->Folder(d), true));
      }
      bool agree = true;
      for (int d = 1; d < kDevices; d++) agree = agree && trees[d] == trees[0];
      if (!agree || trees != last) settled_since = now;
      last = trees;
      if (now >= deadline || now - settled_since >= std::chrono::seconds(kSettledSeconds)) {
        std::string why = agree ? "every device settled on the same wrong tree\n" : "";
        for (int d = 0; d < kDevices; d++) why += Judge(d, trees[d]);
        if (why.empty()) why = devices->WaitConverged(0);
        return why;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }

  void Keep(const std::string& what) {
    const char* keep = getenv("QV_CHURN_KEEP");
    if (!keep || !*keep) return;
    int status = 0;
    run_command("mkdir -p '" + std::string(keep) + "' && cp -a '" + dir.path() + "/.' '" + keep + "/' 2>&1", &status);
    write_file(std::string(keep) + "/history.txt", history);
    printf("kept %s in %s\n", what.c_str(), keep);
  }

  // The model gains the change, and what it replaces is remembered.
  void Record(const Op& op) {
    Model before = model;
    apply(op, &model, &contents);
    for (const auto& [path, item] : before) {
      if (!model.count(path)) gone[path] = round;
      if (!item.folder) versions[path].insert(item.sha1);
    }
    for (const auto& [path, item] : model) {
      gone.erase(path);
      if (!item.folder) versions[path].erase(item.sha1);
    }
  }

  // One line of what the test did, with the round and the time since the
  // start.
  void Note(const std::string& what) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%.1f",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    history += "round " + std::to_string(round) + " [" + stamp + " s]: " + what + "\n";
  }

  TempDir dir;
  std::unique_ptr<sync_pair::Pair> devices;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string history;
  Model model;
  std::map<std::string, std::string> contents;
  // Older versions of each path, and the round each vanished path left in.
  std::map<std::string, std::set<std::string>> versions;
  std::map<std::string, int> gone;
  int round = 0;
};

TEST_F(DaemonChurnTest, RandomChangesOnThreeDevicesLoseNothingAndBringNothingBack) {
  const bool full = sync_pair::full_sizes();
  const uint64_t seed = static_cast<uint64_t>(env_int("QV_CHURN_SEED", full ? static_cast<int>(time(nullptr)) : 33));
  const int rounds = env_int("QV_CHURN_ROUNDS", 10);
  const int per_device = full ? 12 : 4;
  printf("churn seed %llu, %d rounds\n", static_cast<unsigned long long>(seed), rounds);
  fflush(stdout);
  Planner planner(seed, full);
  std::mt19937_64& rng = planner.Rng();

  for (int d = 0; d < kDevices; d++) ASSERT_TRUE(devices->Start(d)) << devices->Log(d);

  // The folder's first content, made on A.
  planner.BeginRound(model, contents);
  for (int i = 0; i < 4 * per_device; i++) {
    Op op;
    if (!planner.Next(0, &op)) continue;
    std::string why;
    ASSERT_TRUE(perform(op, devices->Folder(0), &why)) << why;
    Record(op);
    Note(op.Describe());
  }
  std::string why = WaitRound();
  if (!why.empty()) Keep("the first content");
  ASSERT_EQ(why, "") << "seed " << seed << "\n" << history;

  for (round = 1; round <= rounds; round++) {
    const int ops = per_device * kDevices;
    // In half the rounds a device is killed in the middle of the round and
    // stays down while its user goes on; in a third another is killed after
    // the round's changes, while it syncs.
    const int victim = static_cast<int>(rng() % kDevices);
    const int kill_at = rng() % 2 == 0 ? -1 : static_cast<int>(rng() % ops);
    const int late_victim = rng() % 3 == 0 ? static_cast<int>(rng() % kDevices) : -1;
    const auto began = std::chrono::steady_clock::now();
    planner.BeginRound(model, contents);
    for (int i = 0; i < ops; i++) {
      if (i == kill_at) {
        Note("kill " + sync_pair::Pair::Name(victim));
        EXPECT_EQ(devices->Stop(victim, SIGKILL), 128 + SIGKILL);
      }
      Op op;
      if (!planner.Next(static_cast<int>(rng() % kDevices), &op)) continue;
      ASSERT_TRUE(perform(op, devices->Folder(op.device), &why)) << why << "\nseed " << seed << "\n" << history;
      Record(op);
      Note(op.Describe());
      usleep(static_cast<useconds_t>(rng() % 300000));
    }
    if (!devices->Running(victim)) {
      Note("start " + sync_pair::Pair::Name(victim));
      ASSERT_TRUE(devices->Start(victim)) << devices->Log(victim);
    }
    if (late_victim >= 0) {
      usleep(static_cast<useconds_t>(rng() % 2000000));
      Note("kill and start " + sync_pair::Pair::Name(late_victim) + " while syncing");
      EXPECT_EQ(devices->Stop(late_victim, SIGKILL), 128 + SIGKILL);
      ASSERT_TRUE(devices->Start(late_victim)) << devices->Log(late_victim);
    }
    why = WaitRound();
    if (!why.empty()) Keep("round " + std::to_string(round));
    ASSERT_EQ(why, "") << "round " << round << " of seed " << seed << "\n" << history;
    Note("converged");
    printf("round %d converged in %.1f s\n", round,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    fflush(stdout);
  }
  Keep("the last round");
}

}  // namespace
