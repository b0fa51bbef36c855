/*
 * Compares the ids of the comments with the ids that commentReference elements point to, and
 * reports the differences in both directions. The on() method collects ids while the document part
 * is walked; finish() then adds the references found in further parts named by the relationships,
 * reads the comments and builds the findings. The order matters: finish() relies on what on() has
 * stored, so it belongs after the last document event.
 */
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <dirent.h>

#include "tools/ooxml/main_part.h"
#include "tools/ooxml/validate/comment_scan.h"
#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/rules/rules.h"
#include "tools/ooxml/validate/xml_scan.h"
#include "util/unicode.h"

namespace pennorak::tools::ooxml {
namespace {

constexpr std::string_view kSpec = "ISO-IEC29500-4_2016/wml.xsd#CT_Comment_reference";

// Elements without an id add nothing, and an id that is already in the set is not counted twice.
void collect_element_ids(std::string_view text, std::string_view name, std::unordered_set<std::string>& into) {
  walk_xml(text, [&](const ElementEvent& e) {
    if (e.kind != ElementEvent::Kind::Start || e.local_name != name) return;
    if (auto v = get_attribute(*e.tag, "id")) into.insert(std::move(*v));
  });
}

// Sorted, so the text does not change from run to run.
std::string joined(std::vector<std::string> ids) {
  // The ids are compared as text, not as numbers, so 2, 10 and 1 come out as "1, 10, 2".
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
  return out;
}

}  // namespace

namespace {

// Gathers the comment references and the section references of the
// document from its walk, and reads the comment parts when done.
class CommentConsistencyRules final : public PartRules {
 public:
  // folder_ is computed from dir_ and main_, which works because members are initialised in the
  // order of their declaration. Declaring folder_ before them would read them before they exist.
  CommentConsistencyRules(std::filesystem::path dir, std::string main)
      : dir_(std::move(dir)), main_(std::move(main)), folder_(dir_ / std::string(part_folder(main_))) {}

  void on(const ElementEvent& e) override {
    if (e.kind != ElementEvent::Kind::Start) return;
    if (e.local_name == "commentReference") {
      if (auto v = get_attribute(*e.tag, "id")) referenced_.insert(std::move(*v));
    } else if (e.local_name == "headerReference" || e.local_name == "footerReference") {
      if (auto v = get_attribute(*e.tag, "id")) sections_.insert(std::move(*v));
    }
  }

  Findings finish(bool) override;

 private:
  std::filesystem::path dir_;
  std::string main_;              // the document part
  std::filesystem::path folder_;  // the folder of it and of its comment parts
  // referenced_ keeps growing in finish(), while sections_ holds the ids of header and footer
  // references, which are looked up in the relationships of the document part.
  std::unordered_set<std::string> referenced_, sections_;
};

Findings CommentConsistencyRules::finish(bool) {
  const std::filesystem::path& folder = folder_;
  std::unordered_set<std::string>& referenced = referenced_;
  if (auto rels = read_optional_part(dir_ / relationships_part(main_))) {
    auto names = collect_anchor_parts(*rels, sections_);
    if (!names.empty()) {
      if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
          // The entry is lower-cased for the comparison only; the file is then opened under its
          // own spelling, so a part whose name differs in case is still read.
          if (!names.contains(util::ascii_lower(e->d_name))) continue;
          if (auto story = read_optional_part(folder / e->d_name))
            collect_element_ids(*story, "commentReference", referenced);
        }
        ::closedir(d);
      }
    }
  }

  // One walk of the comments part gives their ids and, for the replies the
  // extended part threads, which comment each paragraph belongs to.
  std::unordered_set<std::string> comment_ids, reply_ids;
  auto comments = read_optional_part(folder / "comments.xml");
  // Without a comments part there are no paragraphs to thread, so the extended part is not even
  // opened.
  auto extended = comments ? read_optional_part(folder / "commentsExtended.xml") : std::nullopt;
  if (comments) {
    std::unordered_set<std::string> para_ids, reply_paras;
    std::unordered_map<std::string, std::string> para_to_comment;
    std::optional<std::string> current;
    walk_xml(*comments, [&](const ElementEvent& e) {
      if (e.local_name == "comment") {
        // current is the id of the comment being walked. Its end event clears it, so a paragraph
        // outside a comment is not credited to the one before.
        current = e.kind == ElementEvent::Kind::Start ? get_attribute(*e.tag, "id") : std::nullopt;
        if (current) comment_ids.insert(*current);
      } else if (extended && e.kind == ElementEvent::Kind::Start && e.local_name == "p") {
        auto para = get_attribute(*e.tag, "paraId");
        if (!para || para->empty()) return;
        para_ids.insert(*para);
        if (current) para_to_comment[*para] = *current;
      }
    });
    if (extended) {
      walk_xml(*extended, [&](const ElementEvent& e) {
        if (e.kind != ElementEvent::Kind::Start || e.local_name != "commentEx") return;
        auto parent = get_attribute(*e.tag, "paraIdParent");
        // An entry makes a reply only when its parent is a paragraph seen in the comments part. If
        // comment 0 holds paragraph A, comment 1 holds paragraph B, and an entry has paraId B and
        // paraIdParent A, then comment 1 ends up in reply_ids.
        if (!parent || parent->empty() || !para_ids.contains(*parent)) return;
        if (auto para = get_attribute(*e.tag, "paraId")) reply_paras.insert(std::move(*para));
      });
      for (const auto& p : reply_paras)
        if (auto it = para_to_comment.find(p); it != para_to_comment.end()) reply_ids.insert(it->second);
    }
  }

  // A reply needs no reference of its own: with that example, a document that references only
  // comment 0 gives no finding. The other direction has no such exemption, and without a comments
  // part each referenced id is undeclared.
  std::vector<std::string> unreferenced, undeclared;
  for (const auto& id : comment_ids)
    if (!referenced.contains(id) && !reply_ids.contains(id)) unreferenced.push_back(id);
  for (const auto& id : referenced)
    if (!comment_ids.contains(id)) undeclared.push_back(id);
  Findings out;
  if (!unreferenced.empty())
    out.push_back({std::nullopt,
                   "comments present without matching commentReference in document.xml: [" + joined(unreferenced) + "]",
                   std::nullopt, "wml.comment.consistency", kSpec});
  if (!undeclared.empty())
    out.push_back({std::nullopt,
                   "commentReference present without matching comment in comments.xml: [" + joined(undeclared) + "]",
                   std::nullopt, "wml.comment.consistency", kSpec});
  return out;
}

}  // namespace

std::unique_ptr<PartRules> comment_consistency_rules(const std::filesystem::path& dir, std::string main) {
  return std::make_unique<CommentConsistencyRules>(dir, std::move(main));
}

Findings check_comment_consistency(const std::filesystem::path& dir, std::string_view document_text) {
  // When the main part cannot be located, the check still runs, with the conventional name
  // deciding the folder and the relationships part.
  CommentConsistencyRules rules(dir, locate_main_part(dir, "word/document.xml").value_or("word/document.xml"));
  return run_rules(document_text, rules);
}

}  // namespace pennorak::tools::ooxml
