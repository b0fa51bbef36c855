#include "tools/office/office_markdown_docx.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "tools/data/docx_run_text.h"
#include "tools/data/xml_text.h"
#include "tools/office/list_label.h"
#include "tools/office/office_markdown_common.h"
#include "tools/ooxml/main_part.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::office_md {
namespace {

namespace xml = util::xml;

constexpr int kMaxLevels = kListLevels;

struct Style {
  int heading = 0;  // 1-9, 0 for none
  std::string num_id;
  int ilvl = -1;
  std::string based_on;
};

using Styles = std::map<std::string, Style, std::less<>>;

enum class ListKind : char { Bullet, Ordered, None };

struct ListLevel {
  ListKind kind = ListKind::Bullet;
  int start = 1;
  std::string format = "decimal";     // w:numFmt
  std::optional<std::string> text;    // w:lvlText, with %1 ... %9 for the levels' numbers
  bool legal = false;                 // w:isLgl: every number in decimal
};

// A numbering instance: the abstract list whose counters it shares, its
// levels with the instance's own definitions in place, and the values it
// restarts levels at when it is first used.
struct ListNumbering {
  std::string abstract_id;
  std::array<ListLevel, kMaxLevels> levels{};
  std::array<std::optional<int>, kMaxLevels> start_override{};
};

// numId -> its numbering.
using Numbering = std::map<std::string, ListNumbering, std::less<>>;

std::string xml_fault(std::string_view part, const xml::Error& e) {
  return fmt::format("{} is not well-formed XML: {} (byte {})", part, e.message, e.offset);
}

int small_int(std::string_view s, int fallback) {
  if (s.empty() || s.size() > 3) return fallback;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return v;
}

int heading_of_name(std::string_view styled) {
  std::string name = util::ascii_lower(styled);
  if (name == "title") return 1;
  if (name.starts_with("heading ") && name.size() == 9 && name[8] >= '1' && name[8] <= '9') return name[8] - '0';
  return 0;
}

TextResult<Styles> read_styles(const ooxml::ZipReader& zip, const std::string& part) {
  Styles styles;
  PNK_TRY(std::string text, read_part(zip, part));
  NsReader r(text);
  std::string id;
  Style current;
  bool in_style = false;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_fault(part, ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    bool open = ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty;
    if (ev->kind == xml::EventKind::Start && ev->name == "w:style") {
      in_style = true;
      id = r.attribute("w:styleId");
      current = {};
    } else if (ev->kind == xml::EventKind::End && ev->name == "w:style") {
      in_style = false;
      styles[id] = current;
    } else if (open && in_style) {
      if (ev->name == "w:name") {
        if (int h = heading_of_name(r.attribute("w:val")); h && !current.heading) current.heading = h;
      } else if (ev->name == "w:outlineLvl") {
        int lvl = small_int(r.attribute("w:val"), kMaxLevels);
        if (lvl < kMaxLevels) current.heading = lvl + 1;
      } else if (ev->name == "w:numId") {
        current.num_id = r.attribute("w:val");
      } else if (ev->name == "w:ilvl") {
        current.ilvl = small_int(r.attribute("w:val"), 0);
      } else if (ev->name == "w:basedOn") {
        current.based_on = r.attribute("w:val");
      }
    }
  }
  return styles;
}

// A level's start or override value: up to six digits, possibly negative.
std::optional<int> list_value(std::string_view s) {
  bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

TextResult<Numbering> read_numbering(const ooxml::ZipReader& zip, const std::string& part) {
  PNK_TRY(std::string text, read_part(zip, part));
  std::map<std::string, std::array<ListLevel, kMaxLevels>> abstract;
  Numbering nums;
  NsReader r(text);
  std::string abstract_id;
  ListNumbering* num = nullptr;
  // The level being defined: in an abstract list, or in an instance's override.
  ListLevel* level = nullptr;
  int override_level = -1;
  // numId -> the levels its overrides define.
  std::map<std::string, std::array<std::optional<ListLevel>, kMaxLevels>> overridden;
  std::array<std::optional<ListLevel>, kMaxLevels>* own = nullptr;
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(xml_fault(part, ev.error()));
    if (ev->kind == xml::EventKind::Eof) break;
    bool open = ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty;
    bool start = ev->kind == xml::EventKind::Start, end = ev->kind == xml::EventKind::End;
    std::string_view name = ev->name;
    if (start && name == "w:abstractNum") {
      abstract_id = r.attribute("w:abstractNumId");
      abstract[abstract_id] = {};
    } else if (end && name == "w:abstractNum") {
      abstract_id.clear();
    } else if (start && name == "w:num") {
      std::string id = r.attribute("w:numId");
      num = &nums[id];
      *num = {};
      own = &overridden[id];
      *own = {};
    } else if (end && name == "w:num") {
      num = nullptr;
      own = nullptr;
    } else if (num && open && name == "w:abstractNumId") {
      num->abstract_id = r.attribute("w:val");
    } else if (num && start && name == "w:lvlOverride") {
      override_level = small_int(r.attribute("w:ilvl"), -1);
      if (override_level >= kMaxLevels) override_level = -1;
    } else if (num && end && name == "w:lvlOverride") {
      override_level = -1;
    } else if (num && open && name == "w:startOverride" && override_level >= 0) {
      num->start_override[override_level] = list_value(r.attribute("w:val"));
    } else if (start && name == "w:lvl") {
      level = nullptr;
      if (num && override_level >= 0) {
        level = &(*own)[override_level].emplace();
      } else if (!num && !abstract_id.empty()) {
        int l = small_int(r.attribute("w:ilvl"), -1);
        if (l >= 0 && l < kMaxLevels) level = &abstract[abstract_id][l];
      }
    } else if (end && name == "w:lvl") {
      level = nullptr;
    } else if (level && open && name == "w:numFmt") {
      level->format = r.attribute("w:val");
      level->kind = level->format == "bullet" ? ListKind::Bullet
                    : level->format == "none" ? ListKind::None
                                              : ListKind::Ordered;
    } else if (level && open && name == "w:lvlText") {
      level->text = r.attribute("w:val");
    } else if (level && open && name == "w:isLgl") {
      std::string val = r.attribute("w:val");
      level->legal = val != "0" && val != "false" && val != "off";
    } else if (level && open && name == "w:start") {
      level->start = list_value(r.attribute("w:val")).value_or(1);
    }
  }
  for (auto& [id, n] : nums) {
    if (auto it = abstract.find(n.abstract_id); it != abstract.end()) n.levels = it->second;
    const auto& levels = overridden[id];
    for (int l = 0; l < kMaxLevels; ++l)
      if (levels[l]) n.levels[l] = *levels[l];
  }
  return nums;
}

struct Paragraph {
  std::string text;
  std::string style;
  std::optional<std::string> num_id;  // direct numbering
  int ilvl = -1;
  int outline = -1;
  std::vector<std::pair<std::string, std::size_t>> links;  // url, text offset
};

struct Cell {
  std::vector<std::string> paragraphs;
};

struct Table {
  std::vector<std::vector<std::string>> rows;
  std::optional<std::vector<std::string>> row;
  std::optional<Cell> cell;
  // Of the open cell: the grid columns it spans, and whether it continues
  // a vertical merge from the row above.
  std::size_t span = 1;
  bool continued = false;
  std::uint64_t fields = 0;  // made so far, each counted against the ceiling
  std::size_t widest = 0;
};

// No row is made wider than a sheet is, whatever spans a file names.
constexpr std::size_t kMaxRowFields = 16384;
// What a field made costs against the Markdown's ceiling, for the string
// that holds it, however short its text.
constexpr std::size_t kFieldCost = sizeof(std::string);

// A count of grid columns (w:gridSpan, w:gridBefore): 1 for anything but digits.
std::size_t grid_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 1;
    n = std::min(kMaxRowFields, n * 10 + static_cast<std::size_t>(c - '0'));
  }
  return std::max<std::size_t>(n, 1);
}

struct Block {
  std::string text;
  bool list_item = false;
};

// A header or footer part as a section names it.
struct PageFurniture {
  bool footer = false;
  std::string type;  // "default", "first" or "even"
  std::string rel_id;
};

struct Comment {
  std::string author;
  std::string text;
  std::string anchor;
};

// Longest anchor text kept for a comment: a quote to find the place by.
constexpr std::size_t kMaxAnchor = 200;


struct Anchor {
  std::string text;
  bool open = false;
  bool listed = false;  // in the renderer's open list, maybe closed since
  bool full = false;
};

// Subtrees whose text is not part of the document as it reads now.
bool skipped_element(std::string_view name) {
  return name == "mc:Fallback" || name == "w:pPrChange" || name == "w:rPrChange" || name == "w:moveFrom" ||
         name == "w:del" || name == "w:sectPrChange" || name == "w:tblPrChange" || name == "w:numberingChange";
}

bool on_off(const std::string& val) { return val != "0" && val != "false" && val != "off"; }

class BodyRenderer {
 public:
  BodyRenderer(const Styles& styles, const Numbering& numbering) : styles_(styles), numbering_(numbering) {}

  // Walks a document, notes, header, footer or comments part with its
  // relationships.
  TextResult<void> walk(std::string_view part, std::string_view text, const std::vector<Relationship>& rels) {
    rels_ = RelationshipIndex(rels);
    part_ = part;
    NsReader r(text, {.trim_text = false});
    bool in_text = false;
    std::size_t skip_depth = 0;
    std::string decoded;
    for (;;) {
      if (fault_) return std::unexpected(*fault_);
      auto ev = r.next();
      if (!ev) return std::unexpected(xml_fault(part, ev.error()));
      if (ev->kind == xml::EventKind::Eof) break;
      if (skip_depth) {
        if (ev->kind == xml::EventKind::Start) ++skip_depth;
        else if (ev->kind == xml::EventKind::End) --skip_depth;
        continue;
      }
      std::string_view name = ev->name;
      switch (ev->kind) {
        case xml::EventKind::Start:
          if (skipped_element(name)) {
            skip_depth = 1;
          } else if (name == "w:t") {
            in_text = true;
          } else {
            open(name, r, false);
          }
          break;
        case xml::EventKind::Empty:
          if (!skipped_element(name)) open(name, r, true);
          break;
        case xml::EventKind::End:
          if (name == "w:t") in_text = false;
          else close(name);
          break;
        case xml::EventKind::Text:
          if (in_text && !paragraphs_.empty()) {
            decoded.clear();
            if (!data::append_decoded(ev->content, decoded))
              return std::unexpected(fmt::format("{} is not well-formed XML: undefined reference (byte {})", part, ev->begin));
            add_text(decoded);
          }
          break;
        case xml::EventKind::CData:
          if (in_text && !paragraphs_.empty()) add_text(ev->content);
          break;
        default: break;
      }
    }
    return {};
  }

  // The body and its note definitions.
  std::string markdown() const {
    std::string out = render(0, blocks_.size());
    for (const auto& [label, text] : notes_) {
      if (!out.empty()) out += "\n\n";
      out += fmt::format("[^{}]: {}", label, text);
    }
    return out;
  }

  std::size_t block_count() const { return blocks_.size(); }

  // The blocks added since `mark`, rendered and taken out of the body.
  std::string take_blocks(std::size_t mark) {
    std::string out = render(mark, blocks_.size());
    blocks_.resize(mark);
    return out;
  }

  const std::vector<PageFurniture>& furniture() const { return furniture_; }
  const std::vector<Comment>& comments() const { return comments_; }

  // The text a comment is anchored to, on one line; "" for none.
  std::string anchor(const std::string& id) const {
    auto it = anchors_.find(id);
    if (it == anchors_.end()) return {};
    return single_line(it->second.text) + (it->second.full ? "…" : "");
  }

 private:
  std::string render(std::size_t from, std::size_t to) const {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out += blocks_[i - 1].list_item && blocks_[i].list_item ? "\n" : "\n\n";
      out += blocks_[i].text;
    }
    return out;
  }

  // Document text: into the open paragraph and every open comment range.
  void add_text(std::string_view text) {
    if (!take(text.size())) {
      if (!fault_)
        fault_ = fmt::format("the text of {} passes {} bytes, more than a document's Markdown may hold; refusing "
                             "to read a likely bomb",
                             part_, kMarkdownCeiling);
      return;
    }
    paragraphs_.back().text.append(text);
    add_to_anchors(text);
  }

  // Counts bytes the Markdown will hold against its ceiling, over every
  // part walked: false, taking nothing, past it.
  bool take(std::size_t bytes) {
    if (fault_ || bytes > kMarkdownCeiling - built_) return false;
    built_ += bytes;
    return true;
  }

  // Each range takes at most kMaxAnchor bytes and then closes, and a
  // closed range leaves the list at the next text, so the work stays bounded
  // however many ranges a document opens.
  void add_to_anchors(std::string_view text) {
    if (text.empty() || open_anchors_.empty()) return;
    std::erase_if(open_anchors_, [&](Anchor* a) {
      if (a->open) {
        a->text.append(text.substr(0, kMaxAnchor + 1 - a->text.size()));
        if (a->text.size() > kMaxAnchor) {
          std::size_t cut = kMaxAnchor;
          while (cut > 0 && (static_cast<unsigned char>(a->text[cut]) & 0xC0) == 0x80) --cut;
          a->text.resize(cut);
          a->full = true;
          a->open = false;
        }
      }
      if (!a->open) a->listed = false;
      return !a->open;
    });
  }

  void open(std::string_view name, const NsReader& r, bool empty) {
    Paragraph* p = paragraphs_.empty() ? nullptr : &paragraphs_.back();
    if (name == "w:p") {
      paragraphs_.emplace_back();
      if (empty) close(name);
    } else if (name == "w:tbl") {
      tables_.emplace_back();
    } else if (name == "w:tr" && !tables_.empty()) {
      tables_.back().row.emplace();
    } else if (name == "w:tc" && !tables_.empty() && tables_.back().row) {
      tables_.back().cell.emplace();
      tables_.back().span = 1;
      tables_.back().continued = false;
      if (empty) close(name);
    } else if (name == "w:gridSpan" && open_cell()) {
      tables_.back().span = grid_count(r.attribute("w:val"));
    } else if (name == "w:vMerge" && open_cell()) {
      tables_.back().continued = r.attribute("w:val") != "restart";
    } else if (name == "w:gridBefore" && !tables_.empty() && tables_.back().row && !tables_.back().cell &&
               tables_.back().row->empty()) {
      // Grid columns the row leaves out before its first cell.
      add_fields(tables_.back(), grid_count(r.attribute("w:val")));
    } else if (name == "w:footnote" || name == "w:endnote") {
      std::string type = r.attribute("w:type");
      container_ = type.empty() || type == "normal" ? Container::Note : Container::None;
      container_label_ = (name == "w:endnote" ? "e" : "") + r.attribute("w:id");
      container_first_block_ = blocks_.size();
    } else if (name == "w:comment") {
      container_ = Container::Comment;
      container_label_ = r.attribute("w:id");
      comment_author_ = r.attribute("w:author");
      container_first_block_ = blocks_.size();
    } else if (name == "w:commentRangeStart") {
      Anchor& a = anchors_[r.attribute("w:id")];
      if (!a.full) a.open = true;
      if (a.open && !a.listed) {
        a.listed = true;
        open_anchors_.push_back(&a);
      }
    } else if (name == "w:commentRangeEnd") {
      if (auto it = anchors_.find(r.attribute("w:id")); it != anchors_.end()) it->second.open = false;
    } else if (name == "w:sectPr") {
      section_refs_.clear();
      title_page_ = false;
      if (empty) close(name);
    } else if (name == "w:headerReference" || name == "w:footerReference") {
      section_refs_.push_back({name == "w:footerReference", r.attribute("w:type"), r.attribute("r:id")});
    } else if (name == "w:titlePg") {
      title_page_ = on_off(r.attribute("w:val"));
    } else if (!p) {
      return;
    } else if (name == "w:pStyle") {
      p->style = r.attribute("w:val");
    } else if (name == "w:numId") {
      p->num_id = r.attribute("w:val");
    } else if (name == "w:ilvl") {
      p->ilvl = small_int(r.attribute("w:val"), 0);
    } else if (name == "w:outlineLvl") {
      p->outline = small_int(r.attribute("w:val"), kMaxLevels);
    } else if (auto run_text = in_run_ ? data::run_element_text(name) : std::nullopt) {
      add_text(*run_text);
    } else if (name == "w:r") {
      in_run_ = !empty;
    } else if (name == "w:footnoteReference") {
      p->text += fmt::format("[^{}]", r.attribute("w:id"));
    } else if (name == "w:endnoteReference") {
      p->text += fmt::format("[^e{}]", r.attribute("w:id"));
    } else if (name == "w:hyperlink" && !empty) {
      std::string url;
      // A link inside another is its label's text: wrapped once, the label
      // is moved once.
      if (const auto* rel = rels_.find(r.attribute("r:id")); rel && rel->external && p->links.empty())
        url = rel->target;
      p->links.emplace_back(std::move(url), p->text.size());
    } else if (name == "w:drawing" && !empty) {
      drawings_.emplace_back();
    } else if ((name == "wp:docPr" || name == "pic:cNvPr") && !drawings_.empty() && drawings_.back().empty()) {
      // The drawing's own description first; a picture's inside it as a fallback.
      std::string alt = r.attribute("descr");
      if (alt.empty()) alt = r.attribute("title");
      drawings_.back() = single_line(alt);
    }
  }

  void close(std::string_view name) {
    if (name == "w:r") {
      in_run_ = false;
    } else if (name == "w:hyperlink" && !paragraphs_.empty() && !paragraphs_.back().links.empty()) {
      Paragraph& p = paragraphs_.back();
      auto [url, from] = std::move(p.links.back());
      p.links.pop_back();
      if (!url.empty() && !util::trim_ws(std::string_view(p.text).substr(from)).empty()) {
        // Each link repeats the target its relationship names, which a
        // part may name from thousands of links.
        if (!take(url.size() + 4)) {
          if (!fault_)
            fault_ = fmt::format("the links of {} repeat their targets past {} bytes, more than a document's "
                                 "Markdown may hold; refusing to read a likely bomb",
                                 part_, kMarkdownCeiling);
          return;
        }
        // In place: the paragraph's text before the label is not copied.
        p.text.insert(from, 1, '[');
        p.text.append("](").append(url).append(")");
      }
    } else if (name == "w:drawing" && !drawings_.empty()) {
      std::string alt = std::move(drawings_.back());
      drawings_.pop_back();
      if (!alt.empty() && !paragraphs_.empty()) paragraphs_.back().text += "[Image: " + alt + "]";
    } else if (name == "w:p" && !paragraphs_.empty()) {
      Paragraph p = std::move(paragraphs_.back());
      paragraphs_.pop_back();
      finish_paragraph(p);
      add_to_anchors(" ");
    } else if (name == "w:tc" && !tables_.empty() && tables_.back().cell) {
      Table& t = tables_.back();
      std::string text;
      for (const auto& para : t.cell->paragraphs) {
        if (!text.empty()) text += '\n';
        text += para;
      }
      t.cell.reset();
      // The text stands in the first column of its span and in the cell
      // that starts a vertical merge; the rest are empty, so that every
      // field stays under its column.
      if (t.row && t.row->size() < kMaxRowFields && add_fields(t, 1)) {
        t.row->back() = t.continued ? std::string() : std::move(text);
        add_fields(t, t.span - 1);
      }
    } else if (name == "w:tr" && !tables_.empty() && tables_.back().row) {
      Table& t = tables_.back();
      t.widest = std::max(t.widest, t.row->size());
      t.rows.push_back(std::move(*t.row));
      t.row.reset();
    } else if (name == "w:tbl" && !tables_.empty()) {
      Table t = std::move(tables_.back());
      tables_.pop_back();
      // Rows are padded to the widest: those fields count too.
      const std::uint64_t padded = static_cast<std::uint64_t>(t.rows.size()) * t.widest;
      if (padded > t.fields && !take_fields(padded - t.fields)) return;
      if (Cell* outer = open_cell()) {
        // A nested table reads as lines of its own inside the outer cell.
        for (const auto& row : t.rows) {
          std::string line;
          for (const auto& c : row) {
            if (!line.empty()) line += " / ";
            line += c;
          }
          outer->paragraphs.push_back(std::move(line));
        }
      } else {
        blocks_.push_back({markdown_table(t.rows), false});
      }
    } else if ((name == "w:footnote" || name == "w:endnote" || name == "w:comment") &&
               container_first_block_ <= blocks_.size()) {
      std::string text;
      for (std::size_t i = container_first_block_; i < blocks_.size(); ++i) {
        if (!text.empty()) text += ' ';
        text += blocks_[i].text;
      }
      blocks_.resize(container_first_block_);
      if (container_ == Container::Note) notes_.emplace_back(container_label_, std::move(text));
      else if (container_ == Container::Comment)
        comments_.push_back({std::move(comment_author_), std::move(text), anchor(container_label_)});
      container_ = Container::None;
    } else if (name == "w:sectPr") {
      // A first-page header shows only where the section asks for one.
      for (auto& ref : section_refs_)
        if (ref.type != "first" || title_page_) furniture_.push_back(std::move(ref));
      section_refs_.clear();
    }
  }

  // n empty fields onto the open row, up to a sheet's width, each counted
  // against the ceiling; false, adding none, past it.
  bool add_fields(Table& t, std::size_t n) {
    n = std::min(n, kMaxRowFields - std::min(kMaxRowFields, t.row->size()));
    if (!take_fields(n)) return false;
    t.fields += n;
    t.row->resize(t.row->size() + n);
    return true;
  }

  bool take_fields(std::uint64_t n) {
    if (n <= (kMarkdownCeiling - built_) / kFieldCost && take(n * kFieldCost)) return true;
    if (!fault_)
      fault_ = fmt::format("the tables of {} come to more than {} bytes with their merged and padded cells, more "
                           "than a document's Markdown may hold; refusing to read a likely bomb",
                           part_, kMarkdownCeiling);
    return false;
  }

  Cell* open_cell() {
    if (tables_.empty() || !tables_.back().cell) return nullptr;
    return &*tables_.back().cell;
  }

  const Style* style(std::string_view id) const {
    auto it = styles_.find(id);
    return it == styles_.end() ? nullptr : &it->second;
  }

  int heading_level(const Paragraph& p) const {
    if (p.outline >= 0 && p.outline < kMaxLevels) return p.outline + 1;
    const Style* s = style(p.style);
    for (int hops = 0; s && hops < 10; ++hops) {
      if (s->heading) return s->heading;
      s = s->based_on.empty() ? nullptr : style(s->based_on);
    }
    return 0;
  }

  // The list marker with its indent, or "" for a paragraph outside a list.
  std::string list_marker(const Paragraph& p) {
    std::string num_id;
    int ilvl = p.ilvl;
    if (p.num_id) {
      num_id = *p.num_id;
    } else {
      const Style* s = style(p.style);
      for (int hops = 0; s && hops < 10 && num_id.empty(); ++hops) {
        num_id = s->num_id;
        if (ilvl < 0 && s->ilvl >= 0) ilvl = s->ilvl;
        s = s->based_on.empty() ? nullptr : style(s->based_on);
      }
    }
    if (num_id.empty() || num_id == "0") return {};
    ilvl = std::clamp(ilvl, 0, kMaxLevels - 1);
    static const ListNumbering kUndefined;
    auto it = numbering_.find(num_id);
    const ListNumbering& num = it == numbering_.end() ? kUndefined : it->second;
    const ListLevel& level = num.levels[ilvl];
    if (level.kind == ListKind::None) return {};
    // Instances of one abstract list count on together, as Word shows them;
    // an instance's start overrides restart its levels where it is first used.
    ListCounters& counters = counters_[num.abstract_id.empty() ? "#" + num_id : num.abstract_id];
    if (used_nums_.insert(num_id).second) {
      for (int l = 0; l < kMaxLevels; ++l)
        if (num.start_override[l]) counters.next[l] = *num.start_override[l];
    }
    int value = counters.next[ilvl].value_or(level.start);
    counters.next[ilvl] = value + 1;
    counters.current[ilvl] = value;
    for (int l = ilvl + 1; l < kMaxLevels; ++l) {
      counters.next[l].reset();
      counters.current[l].reset();
    }
    std::string indent(static_cast<std::size_t>(ilvl) * 2, ' ');
    if (level.kind != ListKind::Ordered) return indent + "- ";
    // The label as the document numbers it: an upper level not given yet
    // shows the number it would start at.
    std::array<int, kMaxLevels> values{};
    std::array<std::string, kMaxLevels> formats;
    for (int l = 0; l < kMaxLevels; ++l) {
      values[l] = counters.current[l].value_or(counters.next[l].value_or(num.levels[l].start));
      formats[l] = num.levels[l].format;
    }
    std::string label = list_label(level.text.value_or(fmt::format("%{}.", ilvl + 1)), values, formats, level.legal);
    if (util::trim_ws(label).empty()) return {};
    return indent + label + " ";
  }

  void finish_paragraph(const Paragraph& p) {
    // Leading blanks would read as a code block.
    std::string_view text = util::trim_ws(p.text);
    if (text.empty()) return;
    int level = heading_level(p);
    // Headings often carry outline numbering: they stay headings.
    std::string marker = level ? std::string() : list_marker(p);
    if (Cell* cell = open_cell()) {
      cell->paragraphs.push_back(marker + std::string(text));
      return;
    }
    if (level) {
      std::string line(static_cast<std::size_t>(level), '#');
      line += ' ';
      for (char c : text) line += c == '\n' ? ' ' : c;
      blocks_.push_back({std::move(line), false});
      return;
    }
    blocks_.push_back({marker + std::string(text), !marker.empty()});
  }

  const Styles& styles_;
  const Numbering& numbering_;
  RelationshipIndex rels_;
  std::string_view part_;  // the part being walked
  // The text and link targets taken in so far, and why reading stopped.
  std::uint64_t built_ = 0;
  std::optional<std::string> fault_;
  std::vector<Paragraph> paragraphs_;  // more than one inside text boxes
  std::vector<Table> tables_;
  std::vector<Block> blocks_;
  // The value each level's next item takes; none until the level is
  // (re)started, which gives the level's start.
  struct ListCounters {
    std::array<std::optional<int>, kMaxLevels> next{};
    std::array<std::optional<int>, kMaxLevels> current{};  // the number the level gave last
  };
  std::map<std::string, ListCounters> counters_;  // by abstract list
  std::set<std::string> used_nums_;
  std::vector<std::pair<std::string, std::string>> notes_;
  bool in_run_ = false;
  enum class Container { None, Note, Comment };
  Container container_ = Container::None;  // the note or comment being read
  std::string container_label_;
  std::size_t container_first_block_ = 0;
  std::string comment_author_;
  std::vector<Comment> comments_;
  std::map<std::string, Anchor, std::less<>> anchors_;  // by comment id
  std::vector<Anchor*> open_anchors_;
  std::vector<std::string> drawings_;  // alternative text of the open drawings
  std::vector<PageFurniture> section_refs_;  // of the section being read
  bool title_page_ = false;
  std::vector<PageFurniture> furniture_;
};

// "- **Author** on "anchor": text", leaving out what the comment lacks.
std::string comment_line(const Comment& c) {
  std::string head;
  if (!c.author.empty()) head = "**" + c.author + "**";
  if (!c.anchor.empty()) head += (head.empty() ? "On \"" : " on \"") + c.anchor + "\"";
  return "- " + (head.empty() ? c.text : head + ": " + c.text);
}

}  // namespace

TextResult<std::string> docx_to_markdown(const std::filesystem::path& path) {
  PNK_TRY(auto zip, ooxml::ZipReader::open(path));
  PNK_TRY(std::string main, ooxml::locate_main_part(zip, "word/document.xml"));
  PNK_TRY(auto rels, read_relationships(zip, main));
  Styles styles;
  if (const auto* rel = find_relationship_of_type(rels, "styles"); rel && zip.find(rel->target)) {
    PNK_TRY(styles, read_styles(zip, rel->target));
  }
  Numbering numbering;
  if (const auto* rel = find_relationship_of_type(rels, "numbering"); rel && zip.find(rel->target)) {
    PNK_TRY(numbering, read_numbering(zip, rel->target));
  }
  BodyRenderer body(styles, numbering);
  PNK_TRY(std::string text, read_part(zip, main));
  PNK_TRY_VOID(body.walk(main, text, rels));
  for (std::string_view kind : {"footnotes", "endnotes"}) {
    const auto* rel = find_relationship_of_type(rels, kind);
    if (!rel || !zip.find(rel->target)) continue;
    PNK_TRY(std::string notes, read_part(zip, rel->target));
    PNK_TRY(auto note_rels, read_relationships(zip, rel->target));
    PNK_TRY_VOID(body.walk(rel->target, notes, note_rels));
  }
  // Page headers and footers after the body, each once, in the order the
  // sections name them.
  std::vector<std::string> sections;
  std::set<std::string, std::less<>> seen_parts, seen_sections;
  for (const auto& f : body.furniture()) {
    const auto* rel = find_relationship(rels, f.rel_id);
    if (!rel || rel->external || !zip.find(rel->target) || !seen_parts.insert(rel->target).second) continue;
    PNK_TRY(std::string part, read_part(zip, rel->target));
    PNK_TRY(auto part_rels, read_relationships(zip, rel->target));
    std::size_t mark = body.block_count();
    PNK_TRY_VOID(body.walk(rel->target, part, part_rels));
    std::string content = body.take_blocks(mark);
    if (content.empty()) continue;
    std::string heading = f.footer ? "## Page footer" : "## Page header";
    if (f.type == "first") heading += " (first page)";
    else if (f.type == "even") heading += " (even pages)";
    std::string section = heading + "\n\n" + content;
    if (seen_sections.insert(section).second) sections.push_back(std::move(section));
  }
  // Comments last, with the text they are anchored to.
  if (const auto* rel = find_relationship_of_type(rels, "comments"); rel && zip.find(rel->target)) {
    PNK_TRY(std::string part, read_part(zip, rel->target));
    PNK_TRY(auto part_rels, read_relationships(zip, rel->target));
    PNK_TRY_VOID(body.walk(rel->target, part, part_rels));
    std::string list;
    for (const auto& c : body.comments()) {
      if (c.text.empty() && c.anchor.empty()) continue;
      if (!list.empty()) list += '\n';
      list += comment_line(c);
    }
    if (!list.empty()) sections.push_back("## Comments\n\n" + list);
  }
  std::string out = body.markdown();
  for (auto& s : sections) {
    if (!out.empty()) out += "\n\n";
    out += s;
  }
  return out;
}

}  // namespace pennorak::tools::office_md
