// zumeter serve's built-in page: every file is served byte for byte with its content type, and no
// other name gives anything, however it is spelt.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tools/zumeter/web/Assets.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ZumeterWebAssets, ServesThePageAndItsFilesAsTheyAre) {
  struct Case {
    std::string path, file, type;
  };
  const std::string web = ZUMETER_WEB_DIR, deps = ZUDRVNET_WEB_DEPS;
  const std::vector<Case> cases = {
      {"/", web + "/index.html", "text/html; charset=utf-8"},
      {"/app.js", web + "/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", web + "/style.css", "text/css; charset=utf-8"},
      {"/favicon.svg", web + "/favicon.svg", "image/svg+xml"},
      {"/uplot.min.js", deps + "/uplot.min.js", "text/javascript; charset=utf-8"},
      {"/uplot.min.css", deps + "/uplot.min.css", "text/css; charset=utf-8"},
      {"/uplot-LICENSE.txt", deps + "/uplot-LICENSE", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto got = zumeter::web::asset(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->contentType, c.type) << c.path;
    EXPECT_EQ(got->body, slurp(c.file)) << c.path;
  }
  // The page is UTF-8 beyond ASCII (µW, the dash of a missing value): bytes above 0x7f survive.
  const auto page = zumeter::web::asset("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("\xc2\xb5W"), std::string_view::npos);
}

TEST(ZumeterWebAssets, GivesNothingForAnyOtherName) {
  using namespace std::string_literals;
  for (const std::string& path :
       {"/../x"s, "/etc/passwd"s, "/../app.js"s, "/./app.js"s, "//app.js"s, "app.js"s, "/app.js/"s, "/APP.JS"s,
        "/app.js?v=1"s, "/app.js%00"s, "/app.js\0"s, "/index.html"s, "/Assets.h"s, "/uplot-LICENSE"s, ""s,
        "/favicon.ico"s, "/api/v1/meters"s, std::string(4096, '/')}) {
    EXPECT_FALSE(zumeter::web::asset(path)) << path;
  }
}

}  // namespace
