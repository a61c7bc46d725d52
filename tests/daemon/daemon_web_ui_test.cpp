// The web interface's files as the daemon serves them: every file of the
// interface folder comes out of the packed archive byte for byte with the
// content type of its extension, and a daemon started with "--uipath" on the
// folder itself serves the same bytes. A file whose extension the server's
// type table lacks would reach the browser without a usable type.
#include <dirent.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/daemon/web_port.h"

namespace {

std::vector<std::string> interface_files(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace

class WebInterfaceFilesTest : public WebPortTest {
 protected:
  // The body and the Content-Type header of one file under "/gui/".
  void Fetch(const std::string& name, std::string* body, std::string* type) {
    const std::string out = dir / "body";
    const std::string head = run("curl -s -D - -o '" + out + "' " + kAdmin + " '" + Url("/gui/" + name) + "'");
    *body = read_file(out);
    type->clear();
    const std::string key = "Content-Type: ";
    size_t at = head.find(key);
    if (at != std::string::npos) *type = head.substr(at + key.size(), head.find("\r\n", at) - at - key.size());
  }
};

TEST_F(WebInterfaceFilesTest, TheArchiveAndTheFolderServeEveryFileWithItsType) {
  const std::string folder = std::string(QV_TEST_SOURCE_DIR) + "/webui";
  const std::map<std::string, std::string> types = {{"html", "text/html"},
                                                    {"css", "text/css"},
                                                    {"js", "text/javascript"},
                                                    // The desktop windows' table: the web port knows no type for it.
                                                    {"json", "application/octet-stream"}};
  const std::vector<std::string> names = interface_files(folder);
  ASSERT_FALSE(names.empty());
  ASSERT_NE(std::find(names.begin(), names.end(), "index.html"), names.end());

  const std::vector<std::vector<std::string>> modes = {{}, {"--uipath", folder}};
  for (const auto& arguments : modes) {
    SCOPED_TRACE(arguments.empty() ? "archive" : "folder");
    ASSERT_TRUE(Start(kCredentials, arguments));
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      std::string body, type;
      Fetch(name, &body, &type);
      EXPECT_EQ(body, read_file(folder + "/" + name));
      auto expected = types.find(extension(name));
      ASSERT_NE(expected, types.end()) << "no content type is known for this extension";
      EXPECT_EQ(type, expected->second);
    }
    // The folder's own address is the page.
    std::string body, type;
    Fetch("", &body, &type);
    EXPECT_EQ(body, read_file(folder + "/index.html"));
    TearDown();
    daemon_.reset();
    unlink((storage + "/http.port").c_str());
  }
}
