#include "tools/ooxml/redline.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "tools/changed_paths.h"
#include "tools/io_plan.h"
#include "tools/ooxml/main_part.h"
#include "tools/ooxml/pack.h"
#include "tools/ooxml/part_writes.h"
#include "tools/ooxml/unpack.h"
#include "tools/ooxml/validate/package_walk.h"
#include "tools/ooxml/validate/xml_scan.h"
#include "util/charset.h"
#include "util/result.h"
#include "util/temp_dir.h"
#include "util/xml.h"

namespace pennorak::tools {
namespace ooxml {
namespace fs = std::filesystem;
namespace {

using util::xml::EventKind;

ToolError exec(std::string text) { return ToolError::execution(std::move(text)); }

// "<w:del" or "<w:ins" as a whole tag name at or after pos.
std::size_t find_start_tag(std::string_view text, std::string_view open, std::size_t pos) {
  while ((pos = text.find(open, pos)) != std::string_view::npos) {
    std::size_t after = pos + open.size();
    if (after < text.size()) {
      char c = text[after];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/') return pos;
    }
    pos = after;
  }
  return std::string_view::npos;
}

bool is_property_change(std::string_view local) {
  return local.ends_with("PrChange") || local == "tblGridChange" || local == "numberingChange";
}

bool is_move_range(std::string_view local) {
  return local == "moveFromRangeStart" || local == "moveFromRangeEnd" || local == "moveToRangeStart" ||
         local == "moveToRangeEnd";
}

bool is_tracked_change(std::string_view local) {
  return local == "ins" || local == "del" || local == "moveFrom" || local == "moveTo" || is_move_range(local) ||
         is_property_change(local) || local == "cellIns" || local == "cellDel" || local == "cellMerge";
}

struct Cut {
  std::size_t begin, end;
};

struct Frame {
  std::string_view local;
  std::size_t begin;
  enum { Keep, Remove, Unwrap } action = Keep;
  bool row_deleted = false;
  std::size_t rows = 0, rows_deleted = 0;  // tbl only
};

// Drops the cuts inside [begin, ...) and cuts the whole range instead.
void cut_whole(std::vector<Cut>& cuts, std::size_t begin, std::size_t end) {
  while (!cuts.empty() && cuts.back().begin >= begin) cuts.pop_back();
  cuts.push_back({begin, end});
}

}  // namespace

std::string accept_other_revisions(std::string_view document) {
  util::xml::Reader reader(document);
  std::vector<Frame> stack;
  std::vector<Cut> cuts;
  auto classify = [](std::string_view local) {
    if (local == "moveFrom" || is_move_range(local) || is_property_change(local)) return Frame::Remove;
    if (local == "moveTo") return Frame::Unwrap;
    return Frame::Keep;
  };
  auto mark_deleted_row = [&](std::string_view local) {
    if (local != "del" || stack.size() < 2) return;
    if (stack.back().local == "trPr" && stack[stack.size() - 2].local == "tr") stack[stack.size() - 2].row_deleted = true;
  };
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::string(document);
    if (ev->kind == EventKind::Eof) break;
    std::string_view local = local_name(ev->name);
    switch (ev->kind) {
      case EventKind::Start: {
        mark_deleted_row(local);
        Frame f{local, ev->begin};
        f.action = classify(local);
        if (f.action == Frame::Unwrap) cuts.push_back({ev->begin, ev->end});
        stack.push_back(f);
        break;
      }
      case EventKind::Empty:
        mark_deleted_row(local);
        // A self-closing moveTo marks a moved paragraph mark: only the mark goes.
        if (classify(local) != Frame::Keep) cut_whole(cuts, ev->begin, ev->end);
        break;
      case EventKind::End: {
        if (stack.empty()) break;
        Frame f = stack.back();
        stack.pop_back();
        if (local == "tr" && !stack.empty() && stack.back().local == "tbl") {
          ++stack.back().rows;
          if (f.row_deleted) ++stack.back().rows_deleted;
        }
        bool empty_table = f.local == "tbl" && f.rows > 0 && f.rows == f.rows_deleted;
        if (f.action == Frame::Remove || f.row_deleted || empty_table)
          cut_whole(cuts, f.begin, ev->end);
        else if (f.action == Frame::Unwrap)
          cuts.push_back({ev->begin, ev->end});
        break;
      }
      default:
        break;
    }
  }
  if (cuts.empty()) return std::string(document);
  std::string out;
  out.reserve(document.size());
  std::size_t at = 0;
  for (const Cut& c : cuts) {
    out.append(document.substr(at, c.begin - at));
    at = c.end;
  }
  out.append(document.substr(at));
  return out;
}

namespace {

// A paragraph outside any other paragraph, by its byte offsets.
struct Paragraph {
  std::size_t begin = 0, start_tag_end = 0, content_begin = 0, end_tag_begin = 0, end = 0;
  bool complete = false;
  bool mark_deleted = false;    // a w:del in the mark's run properties
  bool has_content = false;     // a child besides the properties, deletions and markers
  bool section_break = false;   // a w:sectPr in its properties
};

// Children that show nothing of their own.
bool is_marker(std::string_view local) {
  return local == "pPr" || local == "del" || local == "bookmarkStart" || local == "bookmarkEnd" ||
         local == "commentRangeStart" || local == "commentRangeEnd" || local == "proofErr" || local == "permStart" ||
         local == "permEnd";
}

// Marks of a range's ends, which may stand between two paragraphs as well as
// inside one: two paragraphs with only these between them are still next
// to each other.
bool is_range_mark(std::string_view local) {
  return local == "bookmarkStart" || local == "bookmarkEnd" || local == "commentRangeStart" ||
         local == "commentRangeEnd" || local == "proofErr" || local == "permStart" || local == "permEnd";
}

}  // namespace

std::string join_deleted_paragraph_marks(std::string_view document) {
  util::xml::Reader reader(document);
  struct Open {
    std::string_view local;
    std::size_t id;            // this element's number
    std::size_t children = 0;  // child elements so far
    std::size_t places = 0;    // of those, the ones that are no range mark
    std::optional<std::size_t> paragraph{};
  };
  std::vector<Open> stack;
  std::vector<Paragraph> paragraphs;
  // (parent id, place among the children that are no range mark) -> paragraph
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> by_place;
  std::size_t next_id = 1, open_paragraphs = 0;
  bool any_deleted = false;
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::string(document);
    if (ev->kind == EventKind::Eof) break;
    if (ev->kind != EventKind::Start && ev->kind != EventKind::Empty && ev->kind != EventKind::End) continue;
    std::string_view local = local_name(ev->name);
    if (ev->kind == EventKind::End) {
      if (stack.empty()) continue;
      Open o = stack.back();
      stack.pop_back();
      if (o.local == "p") --open_paragraphs;
      if (o.paragraph) {
        Paragraph& p = paragraphs[*o.paragraph];
        p.end_tag_begin = ev->begin;
        p.end = ev->end;
        p.complete = true;
      } else if (o.local == "pPr" && !stack.empty() && stack.back().paragraph && stack.back().children == 1) {
        paragraphs[*stack.back().paragraph].content_begin = ev->end;
      }
      continue;
    }
    std::size_t child = 0, place = 0;
    if (!stack.empty()) {
      child = ++stack.back().children;
      place = is_range_mark(local) ? stack.back().places : ++stack.back().places;
      if (auto owner = stack.back().paragraph; owner && !is_marker(local)) paragraphs[*owner].has_content = true;
    }
    // The mark's run properties: p > pPr > rPr > del; p > pPr > sectPr.
    const std::size_t n = stack.size();
    if (n >= 3 && local == "del" && stack[n - 1].local == "rPr" && stack[n - 2].local == "pPr" && stack[n - 3].paragraph) {
      paragraphs[*stack[n - 3].paragraph].mark_deleted = true;
      any_deleted = true;
    }
    if (n >= 2 && local == "sectPr" && stack[n - 1].local == "pPr" && stack[n - 2].paragraph)
      paragraphs[*stack[n - 2].paragraph].section_break = true;
    if (ev->kind == EventKind::Empty) {
      if (local == "pPr" && n && stack.back().paragraph && child == 1)
        paragraphs[*stack.back().paragraph].content_begin = ev->end;
      continue;
    }
    Open o{local, next_id++};
    if (local == "p") {
      if (open_paragraphs == 0 && n) {
        o.paragraph = paragraphs.size();
        by_place[{stack.back().id, place}] = paragraphs.size();
        paragraphs.push_back({ev->begin, ev->end, ev->end, 0, 0});
      }
      ++open_paragraphs;
    }
    stack.push_back(o);
  }
  if (!any_deleted) return std::string(document);

  // Each paragraph whose mark is deleted runs on into the paragraph after
  // it, when that is its next sibling: the joined paragraph keeps the
  // properties of the first one that still shows something (a paragraph
  // deleted with its mark goes), or of the last when it ends a section.
  std::map<std::size_t, std::size_t> next;  // paragraph -> its next sibling paragraph
  for (const auto& [place, index] : by_place)
    if (auto it = by_place.find({place.first, place.second + 1}); it != by_place.end()) next[index] = it->second;
  std::string out;
  out.reserve(document.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (!paragraphs[i].complete || !paragraphs[i].mark_deleted) continue;
    std::vector<std::size_t> group{i};
    while (paragraphs[group.back()].mark_deleted) {
      auto it = next.find(group.back());
      if (it == next.end() || !paragraphs[it->second].complete) break;
      group.push_back(it->second);
    }
    if (group.size() < 2 || paragraphs[i].begin < at) continue;
    const Paragraph& last = paragraphs[group.back()];
    const Paragraph* kept = &last;
    for (std::size_t g = 0; g + 1 < group.size(); ++g)
      if (paragraphs[group[g]].has_content) {
        kept = &paragraphs[group[g]];
        break;
      }
    const Paragraph& props = last.section_break ? last : *kept;
    out.append(document.substr(at, paragraphs[i].begin - at));
    out.append(document.substr(kept->begin, kept->start_tag_end - kept->begin));
    out.append(document.substr(props.start_tag_end, props.content_begin - props.start_tag_end));
    for (std::size_t k = 0; k < group.size(); ++k) {
      const Paragraph& p = paragraphs[group[k]];
      out.append(document.substr(p.content_begin, p.end_tag_begin - p.content_begin));
      // The range marks between two joined paragraphs go inside the one,
      // without the white space between the paragraphs.
      if (k + 1 < group.size()) {
        bool in_tag = false;
        for (char c : document.substr(p.end, paragraphs[group[k + 1]].begin - p.end)) {
          in_tag = c == '<' || (in_tag && c != '>');
          if (in_tag || c == '>' || (c != ' ' && c != '\t' && c != '\r' && c != '\n')) out += c;
        }
      }
    }
    out.append(document.substr(last.end_tag_begin, last.end - last.end_tag_begin));
    at = last.end;
    i = group.back();
  }
  out.append(document.substr(at));
  return out;
}

// One copy of the text without the cut ranges (sorted, not overlapping).
std::string without(std::string_view text, std::vector<Cut>& cuts) {
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Cut& c : cuts) {
    if (c.begin > at) out.append(text.substr(at, c.begin - at));
    at = std::max(at, c.end);
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// Both passes collect their cuts in one scan and copy the text once, so a
// large document with many revisions stays linear.
std::string remove_deletions(std::string text) {
  std::vector<Cut> cuts;
  std::size_t pos = 0;
  while ((pos = find_start_tag(text, "<w:del", pos)) != std::string::npos) {
    std::size_t gt = text.find('>', pos);
    std::size_t end;
    if (gt != std::string::npos && text[gt - 1] == '/') {
      end = gt + 1;
    } else {
      std::size_t close = text.find("</w:del>", pos);
      end = close == std::string::npos ? text.size() : close + 8;
    }
    cuts.push_back({pos, end});
    pos = end;
  }
  return cuts.empty() ? text : without(text, cuts);
}

std::string unwrap_insertions(std::string text) {
  std::vector<Cut> cuts;
  // The last end tag taken. The end tags an earlier insertion took that
  // stand after a start are the first ones after it, so the first one not
  // taken is the first after both the start and this one: found in one
  // look, not one for each end tag taken, which made nested insertions
  // take quadratic time.
  std::optional<std::size_t> last_taken;
  std::size_t pos = 0;
  while ((pos = find_start_tag(text, "<w:ins", pos)) != std::string::npos) {
    std::size_t gt = text.find('>', pos);
    if (gt == std::string::npos) {
      cuts.push_back({pos, text.size()});
      break;
    }
    cuts.push_back({pos, gt + 1});
    if (text[gt - 1] != '/') {
      // The first end tag after this start that an earlier insertion has not taken.
      std::size_t close = text.find("</w:ins>", last_taken ? std::max(gt + 1, *last_taken + 8) : gt + 1);
      if (close != std::string::npos) {
        last_taken = close;
        cuts.push_back({close, close + 8});
      }
    }
    pos = gt + 1;
  }
  return cuts.empty() ? text : without(text, cuts);
}

std::string accept_revision_text(std::string_view document) {
  return unwrap_insertions(remove_deletions(join_deleted_paragraph_marks(accept_other_revisions(document))));
}

std::map<std::string, int> tracked_change_elements(std::string_view part) {
  std::map<std::string, int> found;
  walk_xml(part, [&](const ElementEvent& e) {
    if (e.kind == ElementEvent::Kind::Start && is_tracked_change(e.local_name)) ++found[std::string(e.tag->qname)];
  });
  return found;
}

std::expected<nlohmann::json, ToolError> accept_tracked_changes(const fs::path& root, const fs::path& input,
                                                                const fs::path& output,
                                                                const util::CancelFlag& cancel) {
  // A fresh private folder holds the copy and the unpacked parts, so no
  // fixed name beside the user's files is ever written over.
  auto temp = util::TempDir::create(util::TempKind::Accept);
  if (!temp) return std::unexpected(exec(core::os_error_text(temp.error().value())));

  // The output may be the input: its write lock is held from before the
  // reading to the packing's rename.
  auto rewrite = core::Rewrite::begin_all(root, std::span(&output, 1), {.cancel = cancel});
  if (!rewrite) return std::unexpected(write_failure(rewrite.error()));
  // Copied from the file opened beneath the root, once it is known to be a
  // regular file within the size limit.
  PNK_TRY(auto opened, open_input(root, input));
  std::error_code ec;
  fs::path copy = temp->path() / input.filename();
  fs::copy_file(core::fd_path(opened.get()), copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(exec(core::os_error_text(ec.value())));
  fs::path package = temp->path() / "package";
  if (auto r = unpack_package(temp->path(), copy, package, false, {}, cancel); !r) return std::unexpected(r.error());

  auto located = locate_main_part(package, "word/document.xml");
  if (!located) return std::unexpected(exec(located.error()));
  const std::string main = std::move(*located);
  fs::path document_path = package / main;
  std::error_code missing;
  if (!fs::is_regular_file(document_path, missing)) return std::unexpected(exec("part " + main + " not found"));
  // Read as the readers read it, and written back in the form it had.
  auto document = read_part_file(document_path);
  if (!document) return std::unexpected(exec(document.error()));
  std::string accepted = util::encode_part(accept_revision_text(document->text), document->form);
  if (auto w = write_creating_dirs(package, document_path, accepted); !w) return std::unexpected(exec(w.error()));

  // What is left: tracked changes this pass could not resolve, and those of
  // the other stories, which it does not touch. Validation walks every part
  // anyway, so they are counted in that walk.
  const fs::path word = package / "word";
  struct Notes final : PartObserver {
    fs::path word;
    std::map<std::string, std::map<std::string, int>> found;
    std::map<std::string, int>* current = nullptr;
    bool wants(std::string_view, const fs::path& path) override {
      std::string name = path.filename().string();
      if (path.parent_path() != word || !name.ends_with(".xml")) return false;
      current = &found["word/" + name];
      return true;
    }
    void on(const ElementEvent& e) override {
      if (e.kind == ElementEvent::Kind::Start && is_tracked_change(e.local_name)) ++(*current)[std::string(e.tag->qname)];
    }
  } notes;
  notes.word = word;
  if (auto r = pack_package(root, package, output, input, cancel, &notes); !r) return std::unexpected(r.error());

  // Parts validation passes over (none that unpacking writes) are read here.
  for (const auto& entry : fs::directory_iterator(word, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".xml") || notes.found.contains("word/" + name) || !entry.is_regular_file(ec)) continue;
    if (auto text = read_utf8_file(entry.path())) notes.found["word/" + name] = tracked_change_elements(*text);
  }
  nlohmann::json left = nlohmann::json::object();
  for (auto& [name, found] : notes.found)
    if (!found.empty()) left[name] = std::move(found);
  return left;
}

}  // namespace ooxml

namespace {

using core::IoAccess;
using nlohmann::json;
namespace fs = std::filesystem;

// "", "." and the like: the package would replace the project folder.
bool names_project_root(const fs::path& output, const fs::path& root) {
  fs::path rel = output.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || rel == ".") return true;
  std::error_code ec;
  return fs::is_directory(output, ec) && fs::equivalent(output, root, ec);
}

PlanStep plan_docx_accept_changes(Planner& p) {
  PNK_TRY_VOID(p.required("path", IoAccess::Read));
  if (p.str("out_path")) return p.required("out_path", IoAccess::Write);
  return p.required("path", IoAccess::Write);
}

ToolResult docx_accept_changes(const ToolContext& ctx, json args) {
  if (!args.is_object()) args = json::object();
  PNK_TRY(std::string path, required_str_arg(args, "path"));
  std::string out_path = path;
  if (auto it = args.find("out_path"); it != args.end() && it->is_string()) out_path = it->get<std::string>();
  auto input = ctx.read_path(path);
  if (!input) return std::unexpected(ToolError::sandbox(input.error()));
  auto output = ctx.write_path(out_path);
  if (!output) return std::unexpected(ToolError::sandbox(output.error()));
  if (names_project_root(*output, ctx.project_root))
    return std::unexpected(ToolError::sandbox(core::SandboxError::escapes()));
  PNK_TRY_VOID(ensure_parent_dir(ctx.project_root, *output));
  PNK_TRY(json left, ooxml::accept_tracked_changes(ctx.project_root, *input, *output, ctx.cancel));
  json result{{"path", output->string()}};
  if (!left.empty()) result["unresolved_changes"] = std::move(left);
  return result;
}

}  // namespace

ToolSpec docx_accept_changes_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"path", {{"type", "string"}}},
           {"out_path", {{"type", "string"}}},
       }},
      {"required", json::array({"path"})},
  };
  return {.name = "docx_accept_changes",
          .label = "接受修订",
          .description = "Accept all tracked changes in a docx and write a clean copy",
          .parameters = std::move(parameters),
          .handler = docx_accept_changes,
          .plan = plan_docx_accept_changes,
          .changed_paths = changed_accept_changes_output};
}

}  // namespace pennorak::tools
