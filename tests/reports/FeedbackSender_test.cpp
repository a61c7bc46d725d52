// Feedback uploads against a loopback sink: the text's lines, the pack, the
// order of the files with each request's query (the last-file flag on the
// last request only), the files a failed upload leaves, packs of an
// earlier run tried once at start, the addresses an upload may go to, and
// a whole upload searched for secrets.
#include "reports/FeedbackSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "foundation/DebugOptions.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "platform/OSInfo.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"
#include "tests/reports/report_support.h"

namespace {

using reporttest::Folder;
using reporttest::zip_entries;

// kOk is a complete 200 answer with a two-byte body. kRefused is a 500 with an empty body, which
// the sender logs as a failure (AFailedUploadKeepsTheFilesNotYetTried).
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kRefused = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// One request as the sink saw it.
struct Upload {
  // The request target before any '?'.
  std::string path;
  // Query keys mapped to values that have been passed through url_decode_string, so tests compare
  // them with the plain text that was sent, such as the token "tok 1+2".
  std::map<std::string, std::string> query;
  // The raw bytes after the blank line that ends the headers.
  std::string body;
};

// The target lies between the first and second spaces of the request line. For example, "POST
// /up?a=1&b=x HTTP/1.1" gives path "/up" and the query a→"1", b→"x". Only the request line and the
// body are read; the other headers are ignored.
Upload parse(const std::string& request) {
  Upload u;
  size_t space = request.find(' ');
  size_t end = request.find(' ', space + 1);
  std::string target = request.substr(space + 1, end - space - 1);
  size_t q = target.find('?');
  u.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string rest = target.substr(q + 1);
    // The loop runs while at <= size so that the last pair, which has no '&' after it, is still
    // read. A trailing '&', or a bare '?', therefore adds an entry under the empty key, which the
    // tests' count of query keys would show.
    for (size_t at = 0; at <= rest.size();) {
      size_t amp = rest.find('&', at);
      if (amp == std::string::npos) amp = rest.size();
      std::string pair = rest.substr(at, amp - at);
      // A pair without '=' leaves eq at npos. Then npos + 1 wraps to 0, so the whole pair becomes
      // both the key and the value.
      size_t eq = pair.find('=');
      qstring value(pair.substr(eq + 1).c_str());
      url_decode_string(value);
      u.query[pair.substr(0, eq)] = value.c_str();
      at = amp + 1;
    }
  }
  // Everything after the first blank line is the body. A request without a blank line keeps an
  // empty body.
  size_t body = request.find("\r\n\r\n");
  if (body != std::string::npos) u.body = request.substr(body + 4);
  return u;
}

class FeedbackSenderTest : public ::testing::Test {
 protected:
  // Each test gets its own storage folder and a fixed peer id. The previous values are saved first
  // so that TearDown can put them back.
  void SetUp() override {
    network_init();
    saved_storage_ = GetStoragePath();
    // The storage path is given with a trailing '/'. Packs, crash records and folder reports in
    // these tests are then read from and checked in this temporary folder.
    SetStoragePath((storage.path() + "/").c_str());
    foundation_settings::peer_id(saved_peer_);
    uint8_t id[20];
    // The peer id bytes run from 0xA0 to 0xB3 (i = 0 gives 0xA0, i = 19 gives 0xB3). The upload
    // test expects exactly these bytes as the upper-case hex "peerid", A0A1…B3.
    for (int i = 0; i < 20; i++) id[i] = static_cast<uint8_t>(0xA0 + i);
    foundation_settings::set_peer_id(id);
    // create must come before any get(). The log mask is saved because
    // NoUploadCarriesAKeyATokenOrThePassword widens it to every category.
    DebugOptions::create();
    saved_mask_ = DebugOptions::get()->log_mask();
  }
  void TearDown() override {
    // Senders still running are awaited first, for up to 20 seconds, so none of them writes into
    // the storage path or the log after these are restored. The restores then run in the reverse
    // order of SetUp.
    nettest::run_until([] { return FeedbackSender::Running() == 0; }, 20000);
    log_close();
    // Two tests apply an update_server through DebugOptions. An empty JSON object is applied here
    // before the saved mask goes back.
    DebugOptions::get()->apply("{}");
    DebugOptions::get()->set_log_mask(saved_mask_);
    foundation_settings::set_peer_id(saved_peer_);
    SetStoragePath(saved_storage_.c_str());
  }

  // Runs the network loop until every sender is done.
  static void Finish() {
    // Running() counts the active senders. The network loop turns until that count is zero, and
    // the test fails if 20 seconds pass first.
    ASSERT_TRUE(nettest::run_until([] { return FeedbackSender::Running() == 0; }, 20000));
  }
  // Requests come back in the order the sink received them, so index i of the result is the i-th
  // upload.
  static std::vector<Upload> uploads(httpsrv::Server& sink) {
    std::vector<Upload> out;
    for (const std::string& r : sink.requests()) out.push_back(parse(r));
    return out;
  }
  static std::string url_of(httpsrv::Server& sink, const char* path) {
    // A loopback http address, which IsUsableAddress accepts without https.
    return "http://127.0.0.1:" + std::to_string(sink.port) + path;
  }
  // The ZIP entries of an upload's body.
  std::vector<reporttest::ZipEntry> unpack(const std::string& body) {
    // zip_entries reads from a path, so the body is written to a scratch file in roots and deleted
    // after reading. Each call reuses the same name.
    write_file(roots / "body.zip", body);
    std::vector<reporttest::ZipEntry> entries = zip_entries(roots / "body.zip");
    unlink((roots / "body.zip").c_str());
    return entries;
  }
  // The main log writes into the log folder, which holds two older archives
  // (recent ones: a rotation removes archives past their days).
  void OpenLogWithArchives() {
    // Both stamps lie 100 and 200 seconds before now and have the same number of digits. Ordering
    // the names therefore follows their age, and the newer archive sorts after the older one.
    const int64_t now = time(nullptr);
    older = "sync.log." + std::to_string(now - 200) + ".zip";
    newer = "sync.log." + std::to_string(now - 100) + ".zip";
    write_file(logs / older, "older archive");
    write_file(logs / newer, "newer archive");
    // The log must be open so the upload can rotate it into a third archive. The error line gives
    // that archive content from this run.
    ASSERT_TRUE(log_open(logs.path().c_str(), "sync.log"));
    log_error("a line of this run");
  }

  // storage becomes the storage path in SetUp, so packs, crash records and folder reports land
  // here. logs holds the main log and its archives. roots holds the test folders and the scratch
  // file of unpack.
  TempDir storage;
  TempDir logs;
  TempDir roots;
  // The archive names OpenLogWithArchives made; both stay empty until it runs.
  std::string older, newer;
  qstring saved_storage_;
  // The 20-byte peer id saved in SetUp and set back in TearDown.
  uint8_t saved_peer_[20];
  uint32_t saved_mask_ = 0;
};

TEST_F(FeedbackSenderTest, TheTextHasItsLinesInOrder) {
  // send_statistics is global and each case changes it, so it is saved here and set back after the
  // loop.
  const bool saved = g_settings.send_statistics;
  const OSInfo os = OSInfo::get();
  // The part of the head that every case shares, from the product line to the empty line before
  // "Params:".
  const std::string head_tail =
      "Product: sync\r\nMac OS: " + GetOSVersion() + "\r\nIssue: sync stops\r\n\r\nParams:\r\n";
  const std::string feedback = "It stops.\nThen \"it\" goes on\r\n";
  struct Case {
    const char* name;
    const char* email;
    bool anonymous, send_logs, statistics;
    std::string email_line, sendlog, anonymous_line;
  };
  // An empty e-mail counts as anonymous. Both the anonymous case and the case without an address
  // give an empty Email line and "Anonimous: Yes". Sendlog follows send_logs alone.
  const Case cases[] = {
      {"named", "me@example.org", false, true, true, "me@example.org", "Yes", "No"},
      {"asked to be anonymous", "me@example.org", true, false, true, "", "No", "Yes"},
      {"no e-mail", "", false, false, false, "", "No", "Yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_settings.send_statistics = c.statistics;
    const std::string text =
        MakeFeedbackText(c.email, "sync stops", feedback.c_str(), c.send_logs, c.anonymous).c_str();
    // The head is rebuilt from the OSInfo fields joined by single spaces. Any change to their
    // order or separators in MakeFeedbackText fails the prefix check.
    const std::string head = "Email: " + c.email_line + "\r\nVersion: 2.3.7\r\nOS: " + os.name + " " + os.node + " " +
                             os.release + " " + os.version + "\r\nSendlog: " + c.sendlog +
                             "\r\nAnonimous: " + c.anonymous_line + "\r\n" + head_tail;
    ASSERT_EQ(text.substr(0, head.size()), head);
    // The parameter block is the text between the head and the "\r\nFeedback:\r\n" marker.
    const std::string params = text.substr(head.size(), text.find("\r\nFeedback:\r\n") - head.size());
    if (c.statistics) {
      // With statistics on, the block starts with the "b" line and then holds the pl, sysver and v
      // lines in that order. With statistics off, it is only the single tab-indented line.
      EXPECT_EQ(params.rfind("b = sync\r\nlang = ", 0), 0u) << params;
      EXPECT_NE(params.find("\r\npl = linux\r\nsysver = " + GetOSVersion() + "\r\nv = 33751047\r\n"), std::string::npos)
          << params;
    } else {
      EXPECT_EQ(params, "\tsend_statistics = false\r\n");
    }
    // The user's text follows unchanged.
    EXPECT_EQ(text.substr(text.size() - feedback.size()), feedback);
    // 13 is the length of "\r\nFeedback:\r\n" (2 + 9 + 2), so the marker sits directly before the
    // user's text.
    EXPECT_EQ(text.substr(text.size() - feedback.size() - 13, 13), "\r\nFeedback:\r\n");
  }
  g_settings.send_statistics = saved;
}

TEST_F(FeedbackSenderTest, ThePackHoldsTheTextOrNothingAndNeverAnothersFile) {
  const struct {
    const char* text;
    std::vector<std::string> entries;
  } cases[] = {{"Email: \r\nthe text", {"feedback.txt"}}, {"", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // This sender only gathers, so nothing is sent to its address. The pack takes the number given
    // to the constructor as its name: 77 gives "77.fbc".
    FeedbackSender sender("http://127.0.0.1:9/feedback2.php", "", 77);
    sender.Gather(storage.path().c_str(), c.text, false);
    ASSERT_EQ(sender.files().size(), 1u);
    EXPECT_EQ(sender.files()[0].name, "77.fbc");
    EXPECT_EQ(sender.total_files(), 1);
    std::vector<reporttest::ZipEntry> entries = zip_entries(storage / "77.fbc");
    ASSERT_EQ(reporttest::names_of(entries), c.entries);
    if (!entries.empty()) {
      EXPECT_EQ(entries[0].bytes, c.text);
    }
    // The pack is removed so the next case starts with no file under that name. Otherwise the rule
    // checked below would stop the sender from writing it.
    unlink((storage / "77.fbc").c_str());
  }
  // A file already under the pack's name is not the sender's: it is neither
  // overwritten nor sent (and so never deleted).
  write_file(storage / "77.fbc", "another pack");
  FeedbackSender sender("http://127.0.0.1:9/feedback2.php", "", 77);
  sender.Gather(storage.path().c_str(), "text", false);
  EXPECT_TRUE(sender.files().empty());
  EXPECT_EQ(read_file(storage / "77.fbc"), "another pack");
}

TEST_F(FeedbackSenderTest, FilesGoOutPackFirstThenCrashRecordsReportsAndLogsWithTheirQueries) {
  // The sink takes every request, so all seven files are sent and each is handled as a successful
  // upload.
  httpsrv::Server sink([](const std::string&, int) { return kOk; });
  OpenLogWithArchives();
  // A crash record an earlier run left goes; a file that only looks like
  // one by a longer name stays.
  write_file(storage / "1797000000.42.crash", "a crash record");
  write_file(storage / "notes.crash.txt", "not a record");
  // The folders' reports are sent under names that start with their numbers, 22 and 21, as the
  // expected starts below show.
  Folder first(roots / "first", 21, true);
  first.files().AddFile("a.txt", 3);
  Folder second(roots / "second", 22, true);
  second.files().AddFile("b.txt", 4);

  // The logs are asked for (true). The token holds a space and a '+', so the query check below
  // also covers its encoding.
  ASSERT_TRUE(FeedbackSender::Start(url_of(sink, "/feedback2.php").c_str(), "the text", true, "tok 1+2"));
  Finish();

  std::vector<Upload> sent = uploads(sink);
  // The pack, the crash record, the second folder's report, the first's,
  // then the log archives from the newest name down: the one this upload
  // rotated, then the two older ones.
  ASSERT_EQ(sent.size(), 7u);
  // The report id is not known in advance. It is read from the first request, every other request
  // must carry the same one, and the pack's name starts with it.
  const std::string report_id = sent[0].query["reportid"];
  ASSERT_FALSE(report_id.empty());
  const std::vector<std::string> name_starts = {
      report_id + ".fbc", "1797000000.42.crash", "22.", "21.", "sync.log.", newer, older};
  for (size_t i = 0; i < sent.size(); i++) {
    SCOPED_TRACE(i);
    Upload& u = sent[i];
    EXPECT_EQ(u.path, "/feedback2.php");
    EXPECT_EQ(u.query["file_name"].rfind(name_starts[i], 0), 0u) << u.query["file_name"];
    EXPECT_EQ(u.query["v"], "33751047");
    EXPECT_EQ(u.query["peerid"], "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
    EXPECT_EQ(u.query["reportid"], report_id);
    EXPECT_EQ(u.query["token"], "tok 1+2");
    EXPECT_EQ(u.query["total_files"], "7");
    EXPECT_EQ(u.query["last_query"], i + 1 == sent.size() ? "1" : "0");
    // Seven keys are file_name, v, peerid, reportid, token, total_files and last_query, so no
    // further key may appear.
    EXPECT_EQ(u.query.size(), 7u);
  }
  EXPECT_EQ(reporttest::names_of(unpack(sent[0].body)), std::vector<std::string>{"feedback.txt"});
  EXPECT_EQ(unpack(sent[0].body)[0].bytes, "the text");
  EXPECT_EQ(sent[1].body, "a crash record");
  // Folder reports go out as zips whose first entry is files.bin.
  for (int i : {2, 3}) EXPECT_EQ(unpack(sent[i].body)[0].name, "files.bin");
  EXPECT_NE(sent[2].query["file_name"].find(".report"), std::string::npos);
  EXPECT_EQ(sent[5].body, "newer archive");
  EXPECT_EQ(sent[6].body, "older archive");
  // The pack, the crash record and the reports are gone, the log archives
  // stay.
  EXPECT_EQ(storage.names(), std::vector<std::string>{"notes.crash.txt"});
  // The archive this upload rotated is named in the fifth request's file_name, and it stays in the
  // log folder after sending.
  EXPECT_TRUE(file_exists(logs / sent[4].query["file_name"]));
  EXPECT_TRUE(file_exists(logs / older));
  EXPECT_TRUE(file_exists(logs / newer));
}

TEST_F(FeedbackSenderTest, AFailedUploadKeepsTheFilesNotYetTried) {
  // The pack is taken, the first report refused.
  httpsrv::Server sink([](const std::string&, int index) { return index == 0 ? kOk : kRefused; });
  OpenLogWithArchives();
  Folder first(roots / "first", 31, true);
  Folder second(roots / "second", 32, true);
  LogCapture log;

  // Empty text and empty token: the pack still goes, even with no entries, and the token key is
  // left out of the query.
  ASSERT_TRUE(FeedbackSender::Start(url_of(sink, "/up").c_str(), "", true, ""));
  Finish();

  std::vector<Upload> sent = uploads(sink);
  ASSERT_EQ(sent.size(), 2u);
  // As in the order above, the second folder's report (32) follows the pack. Its refusal ends the
  // upload, so the first folder's report and the archives are never tried.
  EXPECT_EQ(sent[1].query["file_name"].rfind("32.", 0), 0u);
  EXPECT_EQ(sent[1].query.count("token"), 0u);
  // The failure is logged once, with error 0 and the HTTP status.
  EXPECT_EQ(log.Count("FEEDBACK: failure - error(0), http response(500)"), 1) << log.Text();
  // The refused report went, as did the pack; the first folder's report
  // and every log archive stay.
  std::vector<std::string> left = storage.names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("31.", 0), 0u);
  // No archive was sent, yet the log was still rotated: three archives plus the open log.
  EXPECT_EQ(logs.names().size(), 4u);  // three archives and the log
}

TEST_F(FeedbackSenderTest, AFileThatCannotBeReadIsSkipped) {
  httpsrv::Server sink([](const std::string&, int) { return kOk; });
  // Built directly with report id 5. Files are added by path, each with the name it is uploaded
  // under.
  FeedbackSender sender(url_of(sink, "/up").c_str(), "", 5);
  write_file(logs / "sync.log.1.zip", "one");
  sender.AddFile((logs / "sync.log.1.zip").c_str(), "sync.log.1.zip");
  // missing.zip is never written, so it cannot be read.
  sender.AddFile((logs / "missing.zip").c_str(), "missing.zip");
  Vector<uint8_t> seen;
  std::vector<std::string> urls;
  // Upload takes the transport as a callback that receives the full URL and body and returns an
  // Answer; status 200 counts as taken. The unreadable file produces no call, and Upload still
  // returns true.
  EXPECT_TRUE(sender.Upload([&](const char* url, Vector<uint8_t>& body) {
    urls.push_back(url);
    seen = body;
    FeedbackSender::Answer a;
    a.status = 200;
    return a;
  }));
  ASSERT_EQ(urls.size(), 1u);
  // file_name follows another query parameter, so it is preceded by '&'.
  EXPECT_NE(urls[0].find("&file_name=sync.log.1.zip"), std::string::npos);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seen.begin()), static_cast<size_t>(seen.size())), "one");
}

TEST_F(FeedbackSenderTest, PacksOfAnEarlierRunAreTriedOnceAtStart) {
  // The first pack is refused, the second taken: both go.
  httpsrv::Server sink([](const std::string&, int index) { return index == 0 ? kRefused : kOk; });
  // Two packs from an earlier run, plus a report and an unrelated file that the start-up upload
  // must leave alone.
  write_file(storage / "1001.fbc", "first pack");
  write_file(storage / "1002.fbc", "second pack");
  write_file(storage / "1003.report", "a report");
  write_file(storage / "notes.txt", "other");

  // Without an update server nothing is tried and the packs stay.
  EXPECT_FALSE(UploadLeftFeedback());
  // All four files are still there.
  EXPECT_EQ(storage.names().size(), 4u);

  // The update server is the sink's address plus "/base". Packs left from an earlier run go to its
  // feedback.php, while SendUserFeedback uses feedback2.php.
  DebugOptions::get()->apply(("{\"update_server\": \"" + url_of(sink, "/base") + "\"}").c_str());
  ASSERT_TRUE(UploadLeftFeedback());
  Finish();
  std::vector<Upload> sent = uploads(sink);
  ASSERT_EQ(sent.size(), 2u);
  // Packs go out as their raw bytes. 1001 is sent first and refused; 1002 is sent second and
  // taken.
  EXPECT_EQ(sent[0].body, "first pack");
  EXPECT_EQ(sent[1].body, "second pack");
  for (Upload& u : sent) {
    EXPECT_EQ(u.path, "/base/feedback.php");
    EXPECT_EQ(u.query["pl"], "linux");
    EXPECT_EQ(u.query["cl"], "Corvenloft Sync");
    EXPECT_EQ(u.query["v"], "33751047");
  }
  // Both packs are gone, including the refused one, because each is tried only once. Only .fbc
  // files are taken.
  std::vector<std::string> left = storage.names();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1003.report", "notes.txt"}));
  // Nothing is left to send at the next start.
  EXPECT_FALSE(UploadLeftFeedback());
}

TEST_F(FeedbackSenderTest, TheUsersFeedbackGoesToTheUpdateServerOnlyWhenOneIsSet) {
  httpsrv::Server sink([](const std::string&, int) { return kOk; });
  LogCapture log;
  // With no update_server set, nothing is sent and the call returns false.
  EXPECT_FALSE(SendUserFeedback("me@example.org", "issue", "text", false, false));
  EXPECT_EQ(log.Count("FEEDBACK: no update server is configured"), 1) << log.Text();

  DebugOptions::get()->apply(("{\"update_server\": \"" + url_of(sink, "/base") + "\"}").c_str());
  // The last argument asks for anonymity, so the Email line is empty. With logs not asked for and
  // no folders, the upload is a single file: the pack, which is also the last.
  ASSERT_TRUE(SendUserFeedback("me@example.org", "issue", "the text", false, true));
  Finish();
  std::vector<Upload> sent = uploads(sink);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/base/feedback2.php");
  EXPECT_EQ(sent[0].query["last_query"], "1");
  EXPECT_EQ(sent[0].query["total_files"], "1");
  const std::string text = unpack(sent[0].body).at(0).bytes;
  EXPECT_EQ(text.rfind("Email: \r\n", 0), 0u) << text;
  // 8 is the length of "the text", which ends the pack's only entry.
  EXPECT_EQ(text.substr(text.size() - 8), "the text");
}

TEST_F(FeedbackSenderTest, UploadsGoOverHttpsOrToThisMachineOnly) {
  const struct {
    const char* url;
    bool usable;
  } cases[] = {
      {"https://upload.example.org/feedback2.php", true},
      {"http://127.0.0.1:8080/feedback2.php", true},
      {"http://127.9.9.9/up", true},
      {"http://localhost/up", true},
      {"http://[::1]:81/up", true},
      {"http://upload.example.org/feedback2.php", false},
      {"http://10.0.0.1/up", false},
      {"ftp://127.0.0.1/up", false},
      {"upload.example.org/feedback2.php", false},
      {"", false},
  };
  // Plain http passes only for loopback hosts: any 127.x address, localhost and [::1]. Other hosts
  // need https, and any other scheme, or none, never passes.
  for (const auto& c : cases) EXPECT_EQ(FeedbackSender::IsUsableAddress(c.url), c.usable) << c.url;
  // Start refuses an unusable address before writing anything, so storage stays empty.
  EXPECT_FALSE(FeedbackSender::Start("http://upload.example.org/feedback2.php", "text", false, ""));
  EXPECT_TRUE(storage.names().empty());
  // The setting that allows plain http opens other hosts, never other schemes.
  foundation_settings::set_allow_plain_http(true);
  EXPECT_TRUE(FeedbackSender::IsUsableAddress("http://upload.example.org/feedback2.php"));
  EXPECT_FALSE(FeedbackSender::IsUsableAddress("ftp://upload.example.org/feedback2.php"));
  // Set back so later tests run with plain http off.
  foundation_settings::set_allow_plain_http(false);
}

TEST_F(FeedbackSenderTest, NoUploadCarriesAKeyATokenOrThePassword) {
  const std::string token = "upload-token-5c1e7a";
  const std::string password = "web-pw-Q7x9Lk";
  httpsrv::Server sink([](const std::string&, int) { return kOk; });
  // Every category is logged, the uploads' own lines included.
  DebugOptions::get()->set_log_mask(0xFFFFFFFF);
  OpenLogWithArchives();
  BencodedDict change;
  change.set_string("webui.password", password.c_str());
  change.set_string("proxy.password", password.c_str());
  // Both password settings are set through ApplyDict to a value the search below must never find.
  Settings::ApplyDict(change, nullptr);
  Folder folder(roots / "secret", 41, true);
  folder.files().AddFile("a.txt", 1);
  // send_logs is on and anonymity off, so the text carries the e-mail and parameter lines.
  const qstring text = MakeFeedbackText("me@example.org", "issue", "feedback", true, false);

  // Two uploads: the second carries the log lines of the first.
  for (int round = 0; round < 2; round++) {
    // The token travels in each request's query, so it must not appear in any body either.
    ASSERT_TRUE(FeedbackSender::Start(url_of(sink, "/up").c_str(), text.c_str(), true, token.c_str()));
    Finish();
  }
  std::vector<Upload> sent = uploads(sink);
  // Each round sends at least the pack, the folder report and the log archives, so two rounds give
  // more than six requests.
  ASSERT_GT(sent.size(), 6u);
  std::string everything;
  for (Upload& u : sent) {
    everything += u.body;
    // Each body is searched both raw and through its zip entries' names and bytes, so compressed
    // content is searched unpacked.
    for (const reporttest::ZipEntry& e : unpack(u.body)) everything += e.name + e.bytes;
  }
  // The log archives hold this process's lines, the uploads' among them.
  ASSERT_NE(everything.find("FEEDBACK: uploading"), std::string::npos);
  ASSERT_NE(everything.find("files.bin"), std::string::npos);
  // The folder's key text, the token and the password must occur nowhere in what was sent.
  for (const std::string& secret : {reporttest::folder_key_text(), token, password})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  // Both password settings go back to their defaults so they do not carry into later tests.
  for (const char* name : {"webui.password", "proxy.password"}) Settings::SetDefault(Settings::FindByName(name));
}

}  // namespace
