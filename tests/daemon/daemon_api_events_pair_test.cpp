// The developer API's events and sync history on two real daemons: a client
// long-polling B's "events" sees the folder B adds and removes, the files
// that arrive from A (with A's peer id), their completed downloads (with the
// file's record), A's later change and removal, and a file of B's own added,
// changed and removed; B's history then tells of what A did, and where the
// version A's change replaced was archived.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/api_client.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;

// Long-polls "/api/v2/events" of a daemon in a thread of its own and keeps
// every event it is given, in the order they happened. Each poll ends
// within a few seconds on the client's side, so that the collector stops
// soon once asked.
class EventCollector {
 public:
  explicit EventCollector(std::string port) : port_(std::move(port)), thread_([this] { Run(); }) {}
  ~EventCollector() {
    stop_ = true;
    thread_.join();
  }
  std::vector<BencEntity> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Run() {
    int64_t last = -1;
    while (!stop_) {
      const std::string query = last < 0 ? "" : "?id=" + std::to_string(last);
      std::string body =
          run("curl -s --max-time 8 " + kAdmin + " 'http://127.0.0.1:" + port_ + "/api/v2/events" + query + "'");
      BencJson parsed(body.data(), static_cast<int64_t>(body.size()));
      const BencEntity* doc = parsed.result().list_at(0);
      const BencEntity* data = doc && doc->is_dict() ? doc->find("data") : nullptr;
      const BencEntity* list = data && data->is_dict() ? data->find("events") : nullptr;
      if (!list) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Newest first in the answer.
      for (int64_t i = list->list_size() - 1; i >= 0; i--) events_.push_back(*list->list_at(i));
      last = data->get_int64("id", last);
    }
  }

  const std::string port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<BencEntity> events_;
  std::thread thread_;
};

// A member of a JSON value by a dotted path ("folder.path"), as compact
// JSON; "<none>" when absent.
std::string at_path(const BencEntity* value, const std::string& path) {
  size_t dot = path.find('.');
  if (dot == std::string::npos) return member(value, path.c_str());
  if (!value || !value->is_dict()) return "<none>";
  return at_path(value->find(path.substr(0, dot).c_str()), path.substr(dot + 1));
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

class ApiEventsPairTest : public PairTest {
 protected:
  struct Expected {
    const char* what;
    const char* type;
    std::vector<std::pair<std::string, std::string>> fields;  // dotted path, compact JSON
  };
  // Each expected event is among those collected within a minute.
  static void ExpectEvents(EventCollector& events, const std::vector<Expected>& rows) {
    for (const Expected& row : rows) {
      SCOPED_TRACE(row.what);
      std::string seen;
      bool found = eventually(
          [&] {
            seen.clear();
            for (const BencEntity& e : events.Events()) {
              if (member(&e, "typename") != quoted(row.type)) continue;
              bool all = true;
              for (const auto& [path, value] : row.fields) all = all && at_path(&e, path) == value;
              if (all) return true;
              seen += e.to_json_string().c_str() + std::string("\n");
            }
            return false;
          },
          60, 200);
      EXPECT_TRUE(found) << "events of the type:\n" << seen;
    }
  }
};

}  // namespace

TEST_F(ApiEventsPairTest, CoreEventsReachTheParkedPollAndTheHistory) {
  pair->SetWebui(kB, kApiWebui);
  const std::string big = sync_pair::random_bytes(300000, 7);
  write_file(A("r1.txt"), "from A\n");
  write_file(A("r2.bin"), big);
  std::unique_ptr<ApiClient> api = StartWithApi(*pair, kB, dir / "jar");
  ASSERT_TRUE(api) << tail(pair->Log(kB));
  ApiClient& b = *api;
  const std::string folder = "/api/v2/folders/" + share_id_hex(secret);
  EventCollector events(b.port());
  auto has = [&](const std::string& type) {
    for (const BencEntity& e : events.Events())
      if (member(&e, "typename") == quoted(type)) return true;
    return false;
  };
  // The dispatcher hears the core from the first parked poll on: B's folder
  // is paused and resumed until the poll has seen that.
  ASSERT_TRUE(eventually(
      [&] {
        b.Ask("PATCH", folder, "{\"paused\": true}");
        b.Ask("PATCH", folder, "{\"paused\": false}");
        return has("EVENT_FOLDER_RESUMED");
      },
      120, 1000));

  // A folder added and removed on B through the API.
  const std::string extra = dir / "extra";
  ASSERT_EQ(mkdir(extra.c_str(), 0755), 0);
  ApiClient::Answer added = b.Ask("POST", "/api/v2/folders", "{\"path\": \"" + extra + "\"}");
  ASSERT_EQ(added.code, 201) << added.body;
  const std::string extra_id = member(added.data(), "id");
  ASSERT_EQ(b.Ask("DELETE", "/api/v2/folders/" + extra_id.substr(1, extra_id.size() - 2)).code, 204);

  // A's files arrive at B.
  ASSERT_TRUE(pair->Start(kA)) << tail(pair->Log(kA));
  ExpectConverged("A's files at B");
  std::string a_id;
  ASSERT_TRUE(eventually([&] {
    ApiClient::Answer peers = b.Ask("GET", folder + "/peers");
    const BencEntity* list = peers.data() ? peers.data()->find("peers") : nullptr;
    a_id = list && list->list_size() > 0 ? member(list->list_at(0), "id") : "";
    return a_id.size() == 34;
  }));

  // Events reach the poll after the files are in place: each is waited for.
  ExpectEvents(events,
               {
                   {"folder added", "EVENT_FOLDER_ADDED", {{"folder.path", quoted(extra)}, {"folder.id", extra_id}}},
                   // DELETE removes a folder from every device.
                   {"folder removed", "EVENT_FOLDER_REMOVED", {{"folder.id", extra_id}, {"fromalldevices", "true"}}},
                   {"a small file from A", "EVENT_REMOTE_FILE_ADDED", {{"path", "\"r1.txt\""}, {"peerid", a_id}}},
                   {"a larger file from A", "EVENT_REMOTE_FILE_ADDED", {{"path", "\"r2.bin\""}, {"peerid", a_id}}},
                   {"the small file downloaded",
                    "EVENT_FILE_DOWNLOAD_COMPLETED",
                    {{"file.name", "\"r1.txt\""}, {"file.size", "7"}, {"folder.path", quoted(pair->Folder(kB))}}},
                   {"the larger file downloaded",
                    "EVENT_FILE_DOWNLOAD_COMPLETED",
                    {{"file.name", "\"r2.bin\""}, {"file.size", std::to_string(big.size())}}},
               });

  // A changes one file and removes the other.
  write_file(A("r1.txt"), "edited on A\n");
  ASSERT_EQ(unlink(A("r2.bin").c_str()), 0);
  ExpectConverged("A's change and removal at B");
  ExpectEvents(events,
               {
                   {"a file changed on A", "EVENT_REMOTE_FILE_CHANGED", {{"path", "\"r1.txt\""}, {"peerid", a_id}}},
                   {"a file removed on A", "EVENT_REMOTE_FILE_REMOVED", {{"path", "\"r2.bin\""}, {"peerid", a_id}}},
               });

  // A file of B's own comes, changes and goes, each step seen before the next.
  const std::string own = pair->Folder(kB) + "/own.txt";
  const struct {
    const char* type;
    std::function<void()> step;
  } local[] = {
      {"EVENT_LOCAL_FILE_ADDED", [&] { write_file(own, "one"); }},
      {"EVENT_LOCAL_FILE_CHANGED", [&] { write_file(own, "one, then two"); }},
      {"EVENT_LOCAL_FILE_REMOVED", [&] { unlink(own.c_str()); }},
  };
  for (const auto& l : local) {
    l.step();
    ExpectEvents(events, {{l.type, l.type, {{"path", "\"own.txt\""}, {"folder.path", quoted(pair->Folder(kB))}}}});
  }

  // Ids grow by one from event to event.
  std::vector<BencEntity> all = events.Events();
  for (size_t i = 1; i < all.size(); i++)
    EXPECT_EQ(all[i].get_int64("id", -1), (all[i - 1].get_int64("id", -1) + 1) % 2147483647) << i;

  // The history, newest first, tells of A's files, their downloads and
  // A's later change and removal.
  const char* const lines[] = {"A added file r1.txt",
                               "A added file r2.bin",
                               "Finished syncing file r1.txt added by A",
                               "Finished syncing file r2.bin added by A",
                               "A updated file r1.txt",
                               "A removed file r2.bin"};
  std::string history;
  EXPECT_TRUE(eventually([&] {
    history = b.Ask("GET", "/api/v2/client/history").body;
    return std::all_of(std::begin(lines), std::end(lines), [&](const char* line) { return contains(history, line); });
  })) << history;
  // Newest first: the first download of r1.txt (its last mention) comes
  // after A's change and before A's addition.
  const size_t first_download = history.rfind("Finished syncing file r1.txt");
  EXPECT_LT(history.find("A updated file r1.txt"), first_download) << history;
  EXPECT_LT(first_download, history.find("A added file r1.txt")) << history;
  // The version A's change replaced is in B's archive, and the history
  // says where.
  const std::string archived = pair->Folder(kB) + "/.sync/Archive/r1.txt";
  EXPECT_TRUE(contains(history, "The replaced version of r1.txt in '")) << history;
  EXPECT_TRUE(contains(history, "was moved to the archive: " + archived)) << history;
  EXPECT_EQ(read_file(archived), "from A\n");
}
