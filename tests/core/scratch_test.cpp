/*
 * Checks the short keys that name scratch folders and the tests that tell cache paths from others.
 * scratch_key turns a list of texts into eight lower-case hex digits, and the path functions build
 * names below .cache from such keys, so equal input leads to the same folder.
 */
#include "core/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pennorak::core {
namespace {

TEST(ScratchKey, KnownValueAndSeparators) {
  EXPECT_EQ(scratch_key({"abc"}), "895a251d");
  EXPECT_NE(scratch_key(std::span<const std::string_view>()), scratch_key({""}));
  // Both lists join to abc, so the key must also depend on where one part ends and the next
  // begins.
  EXPECT_NE(scratch_key({"ab", "c"}), scratch_key({"a", "bc"}));
  EXPECT_EQ(scratch_key({"ab", "c"}), scratch_key({"ab", "c"}));
  for (auto key : {scratch_key({}), scratch_key({"x"}), scratch_key({"session", "turn", "a.docx"})}) {
    ASSERT_EQ(key.size(), 8u);
    for (char c : key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << key;
  }
}

TEST(ScratchKey, FolderAndFileNames) {
  EXPECT_EQ(skill_run_scratch_dir("abc"), ".cache/skill-run/895a251d");
  EXPECT_EQ(skill_run_script_path("abc"), ".cache/skill-run/895a251d/script.js");
  EXPECT_EQ(skill_run_error_path("abc"), ".cache/skill-run/895a251d/error.json");

  auto a = ooxml_work_dir("abc", "t1", "a.docx");
  auto b = ooxml_work_dir("abc", "t1", "b.docx");
  auto dotted = ooxml_work_dir("abc", "t1", "./a.docx");
  EXPECT_EQ(a, ".cache/ooxml/895a251d/" + scratch_key({"abc", "t1", "a.docx"}));
  // The first 22 characters are .cache/ooxml/ (13), the key of abc (8) and a slash, so both files
  // share the folder of abc.
  EXPECT_EQ(b.substr(0, 22), a.substr(0, 22));
  EXPECT_NE(a, b);
  EXPECT_NE(a, dotted);
  EXPECT_NE(a, ooxml_work_dir("abc", "t2", "a.docx"));
}

TEST(ScratchPaths, CacheAndAttachmentTests) {
  struct Case {
    const char* path;
    bool cache;
    bool attachment;
  } cases[] = {
      {".cache", true, false},
      {".cache/", true, false},
      {"./.cache/x", true, false},
      {"././.cache/x", true, false},
      {".cache\\ooxml\\a", true, false},
      {".cachex", false, false},
      {"sub/.cache/x", false, false},
      {".cache/../a.txt", false, false},
      {".cache/attachments/a.png", true, true},
      {"./.cache/attachments/a.png", true, true},
      {".cache\\attachments\\a.png", true, true},
      {".cache/attachments", true, false},
      {".cache/attachments/../x.png", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // Parent steps count, so .cache/../a.txt is no cache path; .cache/attachments alone is cache
    // but no attachment.
    EXPECT_EQ(is_cache_path(c.path), c.cache) << c.path;
    EXPECT_EQ(is_attachment_path(c.path), c.attachment) << c.path;
  }
}

}  // namespace
}  // namespace pennorak::core
