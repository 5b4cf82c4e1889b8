// The manual names every keyword of quillmar.cfg: the table of every line
// in docs/configuration.md and the manual page, docs/quillmar.1. A keyword
// added to the program and left out of them is one that users cannot find.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "quillmar.h"

namespace {

std::string document(const std::string& name) {
  std::ifstream file(std::string(QUILLMAR_SOURCE_DIR) + "/docs/" + name);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(KeywordDocs, EveryKeywordIsInTheManual) {
  const std::string configuration = document("configuration.md");
  const std::string manual_page = document("quillmar.1");
  ASSERT_FALSE(configuration.empty());
  ASSERT_FALSE(manual_page.empty());
  const std::vector<quillmar::KeywordDoc> keywords = quillmar::keyword_docs();
  ASSERT_GE(keywords.size(), 6u);
  for (const quillmar::KeywordDoc& keyword : keywords) {
    SCOPED_TRACE(keyword.name);
    EXPECT_NE(keyword.values, nullptr);
    EXPECT_NE(keyword.what, nullptr);
    const std::string name = keyword.name;
    // `NAME` or `NAME VALUE` in the table of every line.
    EXPECT_TRUE(std::regex_search(configuration, std::regex("`" + name + "[` ]")));
    // In bold: .B NAME, .BR NAME , .RB ( NAME ), .RB ( "NAME 1" ).
    EXPECT_TRUE(std::regex_search(manual_page, std::regex("\n\\.(B|BR|RB) (.* )?\"?" + name + "[ \",\n]")));
  }
}

}  // namespace
