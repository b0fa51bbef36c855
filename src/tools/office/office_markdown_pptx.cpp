/*
 * Turns a slide package into Markdown. The p:sldId elements of the main part, looked up in its
 * relationships, give the slides in order; read_slide then goes through each slide part, and its
 * notes part when there is one, as a stream of XML events. It holds the open shape, paragraph and
 * tables as state: text gathers in the paragraph, whose end tag hands it to the open table cell or
 * else to the shape. Closed shapes and tables become blocks, which pptx_to_markdown joins under
 * the slide's heading. A read or parse error ends the whole conversion, with no partial result.
 */
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "tools/data/xml_text.h"
#include "tools/office/office_markdown_common.h"
#include "tools/ooxml/main_part.h"
#include "tools/office/office_markdown_sheets.h"
#include "util/unicode.h"
#include "util/xml.h"

namespace pennorak::tools::office_md {
namespace {

namespace xml = util::xml;

struct Para {
  std::string text;
  int level = 0;
  std::optional<bool> bullet;  // as the paragraph states it
};

// One open p:sp. The flags are set by its p:ph element; a shape without one keeps the defaults and
// prints as plain paragraphs.
struct Shape {
  bool title = false;
  bool furniture = false;  // slide number, header, slide image; in notes also date and footer
  // Views a string literal, so it outlives the attribute string it was chosen from.
  std::string_view label;  // "Footer" or "Date" for those placeholders of a slide
  bool body = false;  // a body placeholder: paragraphs are bullets unless they say not
  std::vector<Para> paras;
};

// row and cell hold a value only while their element is open. A cell gathers its non-blank
// paragraphs one by one and is joined into a single string when it closes.
struct TableState {
  std::vector<std::vector<std::string>> rows;
  std::optional<std::vector<std::string>> row;
  std::optional<std::vector<std::string>> cell;
};

// The footer blocks are kept apart so that they follow all other blocks, wherever their
// placeholders stand in the slide.
struct SlideText {
  std::string title;
  std::vector<std::string> blocks;
  std::vector<std::string> footer;  // "### Footer" and "### Date" blocks
};

// The paragraphs' text on one line.
std::string shape_line(const Shape& s) {
  std::string out;
  for (const auto& p : s.paras) {
    std::string_view t = util::trim_ws(p.text);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    for (char c : t) out += c == '\n' ? ' ' : c;
  }
  return out;
}

// One line per non-blank paragraph. A bullet setting on the paragraph itself wins over the
// placeholder's default, and each level indents by two spaces: level 2 gives four spaces, then "-
// ".
std::string render_shape(const Shape& s) {
  std::string out;
  for (const auto& p : s.paras) {
    std::string_view text = util::trim_ws(p.text);
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    bool bullet = p.bullet.value_or(s.body);
    if (bullet) out += std::string(static_cast<std::size_t>(std::clamp(p.level, 0, 8)) * 2, ' ') + "- ";
    out += text;
  }
  return out;
}

// The text of a slide or notes part. Notes read as plain paragraphs, and
// only their text: no title, no tables.
TextResult<SlideText> read_slide(const ooxml::ZipReader& zip, const std::string& part, bool notes_only) {
  PNK_TRY(std::string text, read_part(zip, part));
  // Whitespace must survive here: a sentence is often split over several runs, and trimming "Hello
  // " before "world" would glue the words together.
  NsReader r(text, {.trim_text = false});
  SlideText out;
  std::optional<Shape> shape;
  std::optional<Para> para;
  std::vector<TableState> tables;
  // With trimming off, the indentation between tags arrives as text too; only what stands inside
  // a:t counts.
  bool in_text = false;
  // Depth inside a skipped element: its start sets 1, a child's start makes 2, the child's end 1
  // and its own end 0, where normal reading resumes. Empty elements have no end event and so leave
  // the depth alone.
  std::size_t skip = 0;
  std::size_t pictures = 0;  // open p:pic elements
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(fmt::format("{} is not well-formed XML: {} (byte {})", part, ev.error().message, ev.error().offset));
    if (ev->kind == xml::EventKind::Eof) break;
    if (skip) {
      if (ev->kind == xml::EventKind::Start) ++skip;
      else if (ev->kind == xml::EventKind::End) --skip;
      continue;
    }
    std::string_view name = ev->name;
    bool open = ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty;
    // Fallback holds a second rendering of what mc:Choice already gave; reading both would print
    // the content twice.
    if (ev->kind == xml::EventKind::Start && name == "mc:Fallback") {
      skip = 1;
    } else if (ev->kind == xml::EventKind::Start && name == "p:sp") {
      shape.emplace();
    } else if (open && name == "p:ph" && shape) {
      std::string type = r.attribute("type");
      shape->title = type == "title" || type == "ctrTitle";
      shape->furniture = type == "sldNum" || type == "hdr" || type == "sldImg";
      if (type == "dt" || type == "ftr") {
        if (notes_only) shape->furniture = true;
        else shape->label = type == "dt" ? "Date" : "Footer";
      }
      // A p:ph without a type counts as a body placeholder.
      shape->body = !notes_only && (type.empty() || type == "body" || type == "obj");
    } else if (ev->kind == xml::EventKind::Start && name == "p:pic") {
      ++pictures;
    } else if (ev->kind == xml::EventKind::End && name == "p:pic" && pictures) {
      // Shapes carry p:cNvPr as well, so the count of open pictures decides whether a description
      // belongs to an image.
      --pictures;
    } else if (open && name == "p:cNvPr" && pictures && !notes_only) {
      std::string alt = r.attribute("descr");
      if (alt.empty()) alt = r.attribute("title");
      if (std::string line = single_line(alt); !line.empty()) out.blocks.push_back("[Image: " + line + "]");
    } else if (ev->kind == xml::EventKind::Start && name == "a:tbl") {
      // A stack, so that a table inside a cell fills its own rows and the outer one carries on
      // after it.
      tables.emplace_back();
    } else if (ev->kind == xml::EventKind::Start && name == "a:tr" && !tables.empty()) {
      tables.back().row.emplace();
    } else if (open && name == "a:tc" && !tables.empty() && tables.back().row) {
      tables.back().cell.emplace();
      // An empty a:tc has no end event to add its column; without this, later cells of the row
      // would shift left.
      if (ev->kind == xml::EventKind::Empty) tables.back().row->emplace_back();
    } else if (open && name == "a:p") {
      para.emplace();
      // No end event follows an empty a:p either, so the paragraph must not stay open.
      if (ev->kind == xml::EventKind::Empty) para.reset();
    } else if (open && name == "a:pPr" && para) {
      std::string lvl = r.attribute("lvl");
      if (lvl.size() == 1 && lvl[0] >= '0' && lvl[0] <= '8') para->level = lvl[0] - '0';
    } else if (open && name == "a:buNone" && para) {
      para->bullet = false;
    } else if (open && (name == "a:buChar" || name == "a:buAutoNum") && para) {
      para->bullet = true;
    } else if (open && name == "a:br" && para) {
      para->text += '\n';
    } else if (ev->kind == xml::EventKind::Start && name == "a:t") {
      in_text = true;
    } else if (ev->kind == xml::EventKind::End && name == "a:t") {
      in_text = false;
    } else if ((ev->kind == xml::EventKind::Text || ev->kind == xml::EventKind::CData) && in_text && para) {
      // CDATA is literal text, while ordinary text may hold references that have to be decoded.
      if (ev->kind == xml::EventKind::CData) para->text.append(ev->content);
      else if (!data::append_decoded(ev->content, para->text))
        return std::unexpected(fmt::format("{} is not well-formed XML: undefined reference (byte {})", part, ev->begin));
    } else if (ev->kind == xml::EventKind::End && name == "a:p" && para) {
      // The cell is asked first, so table text does not also land in a surrounding shape. A
      // paragraph outside both is dropped.
      if (!tables.empty() && tables.back().cell) {
        auto& cell = *tables.back().cell;
        if (!util::trim_ws(para->text).empty()) cell.push_back(std::string(util::trim_ws(para->text)));
      } else if (shape) {
        shape->paras.push_back(std::move(*para));
      }
      para.reset();
    } else if (ev->kind == xml::EventKind::End && name == "a:tc" && !tables.empty() && tables.back().cell) {
      std::string joined;
      for (const auto& line : *tables.back().cell) {
        if (!joined.empty()) joined += '\n';
        joined += line;
      }
      tables.back().cell.reset();
      if (tables.back().row) tables.back().row->push_back(std::move(joined));
    } else if (ev->kind == xml::EventKind::End && name == "a:tr" && !tables.empty() && tables.back().row) {
      tables.back().rows.push_back(std::move(*tables.back().row));
      tables.back().row.reset();
    } else if (ev->kind == xml::EventKind::End && name == "a:tbl" && !tables.empty()) {
      // Tables in notes are still tracked, which keeps their text out of the notes' shapes, but
      // they are not printed.
      if (!notes_only) out.blocks.push_back(markdown_table(tables.back().rows));
      tables.pop_back();
    } else if (ev->kind == xml::EventKind::End && name == "p:sp" && shape) {
      // The first title with text becomes the heading. A further title shape falls through to the
      // last branch and prints as a block, so its text is not lost.
      if (shape->title && out.title.empty() && !notes_only) {
        out.title = shape_line(*shape);
      } else if (!shape->label.empty()) {
        if (std::string line = shape_line(*shape); !line.empty())
          out.footer.push_back(fmt::format("### {}\n\n{}", shape->label, line));
      } else if (!shape->furniture) {
        // This may add an empty string for a shape without text; join_blocks leaves it out.
        out.blocks.push_back(render_shape(*shape));
      }
      shape.reset();
    }
  }
  return out;
}

}  // namespace

TextResult<std::string> pptx_to_markdown(const std::filesystem::path& path) {
  PNK_TRY(auto zip, ooxml::ZipReader::open(path));
  PNK_TRY(std::string main, ooxml::locate_main_part(zip, "ppt/presentation.xml"));
  PNK_TRY(auto rels, read_relationships(zip, main));
  PNK_TRY(std::string text, read_part(zip, main));
  std::vector<std::string> slides;
  NsReader r(text);
  for (;;) {
    auto ev = r.next();
    if (!ev) return std::unexpected(fmt::format("{} is not well-formed XML: {} (byte {})", main, ev.error().message, ev.error().offset));
    if (ev->kind == xml::EventKind::Eof) break;
    // Ids that match no relationship, or an external one, are passed over and take no number: if
    // the second of three is external, the third becomes "## Slide 2".
    if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) && ev->name == "p:sldId")
      if (const auto* rel = find_relationship(rels, r.attribute("r:id")); rel && !rel->external)
        slides.push_back(rel->target);
  }
  std::vector<std::string> sections;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    PNK_TRY(auto slide, read_slide(zip, slides[i], false));
    std::vector<std::string> blocks;
    blocks.push_back(slide.title.empty() ? fmt::format("## Slide {}", i + 1)
                                         : fmt::format("## Slide {}: {}", i + 1, slide.title));
    for (auto& b : slide.blocks) blocks.push_back(std::move(b));
    for (auto& b : slide.footer) blocks.push_back(std::move(b));
    PNK_TRY(auto slide_rels, read_relationships(zip, slides[i]));
    // A notes part that is named but not in the package is passed over here, since read_part would
    // report it as an error.
    if (const auto* rel = find_relationship_of_type(slide_rels, "notesSlide"); rel && zip.find(rel->target)) {
      PNK_TRY(auto notes, read_slide(zip, rel->target, true));
      std::string note_text = join_blocks(notes.blocks);
      if (!note_text.empty()) blocks.push_back("### Notes\n\n" + note_text);
    }
    sections.push_back(join_blocks(blocks));
  }
  return join_blocks(sections);
}

}  // namespace pennorak::tools::office_md
