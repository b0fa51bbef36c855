/*
 * Adds one comment or reply to an unpacked Word package. The tool handler turns the JSON arguments
 * into a CommentRequest and resolves the folder; add_docx_comment then locks the parts it may
 * write, reads them, builds every new text in memory and hands the changed ones to
 * write_with_rollback together. A fault found before that last step therefore leaves the folder as
 * it was. The comment id ties the entry in comments.xml to its anchors in the document, while
 * paragraph ids tie a reply to its parent.
 */
#include "tools/ooxml/comment.h"


#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "tools/io_plan.h"
#include "tools/ooxml/comment_anchor.h"
#include "tools/ooxml/main_part.h"
#include "tools/ooxml/part_writes.h"
#include "tools/ooxml/validate/comment_scan.h"
#include "tools/ooxml/xml_splice.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace ooxml {
namespace fs = std::filesystem;
namespace {

// The inserted elements declare these namespaces themselves, because the root of an existing part
// may not declare them.
constexpr std::string_view kW14Ns = "http://schemas.microsoft.com/office/word/2010/wordml";
constexpr std::string_view kW15Ns = "http://schemas.microsoft.com/office/word/2012/wordml";

// This and the next two are the starting texts for parts the package does not have yet; the new
// entry goes inside the empty root.
constexpr std::string_view kCommentsTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:comments xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"\n"
    " xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\"></w:comments>";
constexpr std::string_view kCommentsExTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w15:commentsEx xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\"></w15:commentsEx>";
constexpr std::string_view kPeopleTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w15:people xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\"></w15:people>";
// Also the yardstick for a missing relationships part: it is written only if registering changed
// this text.
constexpr std::string_view kRelsTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>";

// The time is broken down as UTC because the format ends in a literal Z; local time would give a
// wrong instant.
std::string utc_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A text a part may hold: XML 1.0 allows tab, line feed, carriage return
// and the characters from U+0020 up, without U+FFFE and U+FFFF.
std::optional<std::string> xml_char_fault(std::string_view what, std::string_view text) {
  // Encoding is checked first: the message below prints the code point of the fault and counts on
  // there being one.
  if (!util::is_valid_utf8(text)) return std::string(what) + " is not valid UTF-8";
  auto fault = util::xml_char_fault(text);
  if (!fault) return std::nullopt;
  char code[16];
  // At least four digits, so character 1 reads "U+0001".
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*fault->code));
  return std::string(what) + " holds the control character " + code +
         ", which XML does not allow in a document; remove it and try again";
}

}  // namespace

// Derives the paragraph id from the comment id, so the same id gives the same result on each call.
// The multiplier is odd, so modulo 2^32 no two ids share a value: 1 gives 9E3779B9 and 2 gives
// 3C6EF372.
std::string comment_para_id(std::uint32_t id) {
  // Eight hex digits and the terminator fill this exactly.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(id * 0x9E3779B9u)));
  return buf;
}

// Takes the first character of each word, with its case kept: "Build bot" gives "Bb". Characters
// are copied whole, so a multi-byte one is not cut, and an empty author gives empty initials.
std::string comment_initials(std::string_view author) {
  std::string out;
  bool at_word_start = true;
  for (std::size_t i = 0; i < author.size();) {
    const auto [bytes, c] = util::next_utf8_char(author, i);
    i += bytes.size();
    // c can be negative, so its sign is tested before the cast to an unsigned type.
    if (c >= 0 && util::is_unicode_ws(static_cast<char32_t>(c))) {
      at_word_start = true;
    } else if (at_word_start) {
      out.append(bytes);
      at_word_start = false;
    }
  }
  return out;
}

TextResult<void> add_docx_comment(const fs::path& folder, const CommentRequest& req, const util::CancelFlag& cancel) {
  // Escaping cannot help with these characters, as XML 1.0 has no written form for them, so they
  // are refused before the folder is touched.
  if (auto fault = xml_char_fault("comment text", req.text)) return std::unexpected(*fault);
  if (auto fault = xml_char_fault("comment author", req.author)) return std::unexpected(*fault);

  // The comment parts lie beside the document, wherever the package puts it.
  PNK_TRY(const std::string main, locate_main_part(folder, "word/document.xml"));
  const std::string main_folder(part_folder(main));
  const std::string not_found = main + " not found; dir must be an unpacked docx out_dir";
  const fs::path document_path = folder / main;
  const fs::path comments_path = folder / main_folder / "comments.xml";
  const fs::path extended_path = folder / main_folder / "commentsExtended.xml";
  const fs::path people_path = folder / main_folder / "people.xml";
  const fs::path types_path = folder / "[Content_Types].xml";
  const fs::path rels_path = folder / relationships_part(main);

  // Every part this may write, locked before any is read: two comments
  // added at once each see the other's.
  std::error_code ec;
  // canonical fails for a path that does not exist, so a missing folder ends here at the latest.
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));
  const fs::path parts_written[] = {document_path, comments_path, extended_path, people_path, types_path, rels_path};
  // Stays in scope until the function returns, so it spans the final write as well as the reads.
  auto rewrite = core::Rewrite::begin_all(base, parts_written, {.cancel = cancel});
  if (!rewrite) return std::unexpected(rewrite.error().text());
  if (!fs::exists(document_path, ec)) return std::unexpected(not_found);
  PNK_TRY(auto comments, read_or_template(comments_path, kCommentsTemplate));
  // A reference into comments, not a copy; the text is moved away when the writes are collected,
  // so it must not be used after that. The same holds for document_text.
  const std::string& comments_text = comments.first.text;
  PNK_TRY(auto document_read, read_if_exists(document_path));
  if (!document_read) return std::unexpected(not_found);
  const std::string& document_text = document_read->text;

  const std::string id_text = std::to_string(req.id);
  // Ids as they stood before this comment. The parent check below uses the same set.
  auto existing = collect_comment_ids(comments_text);
  if (existing.contains(req.id)) return std::unexpected("comment id " + id_text + " already exists in comments.xml");
  // The one walk of the document that the anchor check and the anchor share.
  const DocumentScan scan = scan_document(document_text, req.id);
  // Anchors can be left in the package although comments.xml has no such id. A new comment with
  // that id would then be tied to those places too.
  PNK_TRY(bool anchored, package_has_comment_anchors(folder, scan, req.id));
  if (anchored) return std::unexpected("comment id " + id_text + " already has anchors in the document package");

  const std::string date = utc_now();
  const std::string initials = comment_initials(req.author);
  const std::string para_id = comment_para_id(req.id);
  // Escaped once and used in both parts, and also for the search in people.xml, where the name
  // stands in its escaped form.
  const std::string author = xml_escape(req.author);
  // The w14:paraId goes on the paragraph inside the comment, since replies are linked through
  // paragraph ids and not through w:id.
  const std::string comment = "<w:comment xmlns:w=\"" + std::string(kWordNs) + "\" xmlns:w14=\"" +
                              std::string(kW14Ns) + "\" w:id=\"" + id_text + "\" w:author=\"" + author +
                              "\" w:date=\"" + date + "\" w:initials=\"" + xml_escape(initials) +
                              "\">\n  <w:p w14:paraId=\"" + para_id +
                              "\" w14:textId=\"77777777\">\n"
                              "    <w:r><w:rPr><w:rStyle w:val=\"CommentReference\"/></w:rPr><w:annotationRef/></w:r>\n"
                              "    <w:r><w:rPr><w:color w:val=\"000000\"/><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/>"
                              "</w:rPr>\n      <w:t>" +
                              xml_escape(req.text) + "</w:t></w:r>\n  </w:p>\n</w:comment>";
  PNK_TRY(std::string new_comments, insert_first_child(comments_text, comment));
  // The scan was made from this same document_text; the two must stay a pair, as an edit in
  // between would leave the scanned paragraphs out of step with the text.
  PNK_TRY(std::string new_document,
          anchor_comment_in_paragraph(document_text, scan.paragraphs, req.id, req.paragraph_index, req.text_hint));

  std::optional<std::string> new_extended;
  std::optional<std::string> extended_before;
  util::PartForm extended_form;
  // Replies alone need commentsExtended.xml. A comment cannot be its own parent: with id 5 and
  // parent 5, 5 is not yet in the set, so the call fails.
  if (req.parent) {
    const std::string parent_text = std::to_string(*req.parent);
    if (!existing.contains(*req.parent))
      return std::unexpected("parent comment id " + parent_text + " not found in comments.xml");
    // The parent's paragraph id is read from the part, not computed, because a comment written by
    // another program has an id of its own.
    auto parent_para = scan_comment_para_id(comments_text, parent_text);
    if (!parent_para)
      return std::unexpected("parent comment id " + parent_text +
                             " has no w14:paraId in comments.xml; cannot thread reply");
    // For a reply with id 2 to a comment with id 1 made by this code, paraId is 3C6EF372 and
    // paraIdParent 9E3779B9. A done value of 0 leaves the thread unresolved.
    std::string link = "<w15:commentEx xmlns:w15=\"" + std::string(kW15Ns) + "\" w15:paraId=\"" + para_id +
                       "\" w15:paraIdParent=\"" + *parent_para + "\" w15:done=\"0\"/>";
    PNK_TRY(auto extended, read_or_template(extended_path, kCommentsExTemplate));
    PNK_TRY(new_extended, insert_first_child(extended.first.text, link));
    extended_form = extended.first.form;
    // The previous text is set only if the part was there before; unset, it marks the part as new.
    if (extended.second) extended_before = std::move(extended.first.text);
  }

  std::string person =
      "<w15:person xmlns:w15=\"" + std::string(kW15Ns) + "\" w15:author=\"" + author + "\" w15:initials=\"" +
      xml_escape(initials) + "\"/>";
  PNK_TRY(auto people, read_or_template(people_path, kPeopleTemplate));
  std::optional<std::string> new_people;
  // One entry per author is enough. The closing quote belongs to the search, so "Build" is not
  // taken for present because "Builder" is.
  if (!people.second || people.first.text.find("w15:author=\"" + author + "\"") == std::string::npos) {
    PNK_TRY(new_people, insert_first_child(people.first.text, person));
  }

  PNK_TRY(std::optional<PartRead> types_read, read_if_exists(types_path));
  PNK_TRY(std::optional<PartRead> rels_part_read, read_if_exists(rels_path));
  const util::PartForm types_form = types_read ? types_read->form : util::PartForm{};
  const util::PartForm rels_form = rels_part_read ? rels_part_read->form : util::PartForm{};
  std::optional<std::string> types_text, rels_read;
  if (types_read) types_text = std::move(types_read->text);
  if (rels_part_read) rels_read = std::move(rels_part_read->text);
  std::string registered_types = types_text.value_or(std::string());
  std::string registered_rels = rels_read.value_or(std::string(kRelsTemplate));
  // Must agree with the parts written below: commentsExtended.xml exists only once there has been
  // a reply, so it is registered only for one.
  std::vector<std::string_view> parts{"comments.xml"};
  if (req.parent) parts.push_back("commentsExtended.xml");
  parts.push_back("people.xml");
  for (std::string_view part : parts) {
    // Each round works on the result of the one before. The strings are moved in and refilled from
    // the result, so all registrations add up in the same two texts.
    PNK_TRY(auto both, register_comment_parts(std::move(registered_types), std::move(registered_rels), part,
                                                   main_folder));
    registered_types = std::move(both.first);
    registered_rels = std::move(both.second);
  }

  // The previous contents are the texts read above: the call holds the
  // folder, so reading them again would only read the same bytes.
  std::vector<PendingWrite> writes;
  const util::PartForm comments_form = comments.first.form, document_form = document_read->form;
  const util::PartForm people_form = people.first.form;
  // From here on the texts read earlier are moved out, so everything derived from them has to be
  // finished by now. Each entry pairs the new text with the previous one and with the form found
  // when reading.
  writes.push_back({comments_path, std::move(new_comments),
                    comments.second ? std::optional<std::string>(std::move(comments.first.text)) : std::nullopt,
                    comments_form});
  writes.push_back({document_path, std::move(new_document), std::move(document_read->text), document_form});
  if (new_extended)
    writes.push_back({extended_path, std::move(*new_extended), std::move(extended_before), extended_form});
  if (new_people)
    writes.push_back({people_path, std::move(*new_people),
                      people.second ? std::optional<std::string>(std::move(people.first.text)) : std::nullopt,
                      people_form});
  if (types_text && registered_types != *types_text)
    writes.push_back({types_path, registered_types, types_text, types_form});
  // With no relationships part on disk the comparison is against the template, while the previous
  // text passed on stays unset.
  std::string_view rels_before = rels_read ? std::string_view(*rels_read) : kRelsTemplate;
  if (registered_rels != rels_before) writes.push_back({rels_path, registered_rels, rels_read, rels_form});
  return write_with_rollback(folder, writes);
}

}  // namespace ooxml

namespace {

using core::IoAccess;
using nlohmann::json;

// Asks for write access to the whole tree under dir, as the parts to write lie in several places
// within it.
PlanStep plan_docx_comment(Planner& p) { return p.required("dir", IoAccess::WriteTree); }

// A JSON integer that is not negative, reduced to its low 64 bits.
std::optional<std::uint64_t> non_negative_integer(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first, because one above the signed 64-bit maximum would not fit the
  // signed read below. So 3 passes, while -1, 3.0 and the string "3" give nullopt.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

ToolResult docx_comment(const ToolContext& ctx, json args) {
  // Anything but an object counts as having no arguments, so the caller gets the usual error for a
  // missing dir.
  if (!args.is_object()) args = json::object();
  PNK_TRY(std::string dir, required_str_arg(args, "dir"));
  auto id = non_negative_integer(args, "id");
  if (!id) return std::unexpected(ToolError::invalid_args("id required"));
  ooxml::CommentRequest req;
  req.id = static_cast<std::uint32_t>(*id);
  PNK_TRY(req.text, required_str_arg(args, "text"));
  // An author that is absent or not a string leaves the value CommentRequest starts with.
  if (auto it = args.find("author"); it != args.end() && it->is_string()) req.author = it->get<std::string>();
  if (auto parent = non_negative_integer(args, "parent")) req.parent = static_cast<std::uint32_t>(*parent);
  auto index = non_negative_integer(args, "paragraph_index");
  if (!index) return std::unexpected(ToolError::invalid_args("paragraph_index required"));
  req.paragraph_index = *index;
  if (auto it = args.find("text_hint"); it != args.end() && it->is_string()) req.text_hint = it->get<std::string>();

  // Resolved only after the arguments have passed, and reported as a sandbox error, apart from
  // failures in the package itself.
  auto folder = ctx.read_path(dir);
  if (!folder) return std::unexpected(ToolError::sandbox(folder.error()));
  if (auto added = ooxml::add_docx_comment(*folder, req, ctx.cancel); !added)
    return std::unexpected(ToolError::execution(added.error()));
  // Returns the resolved folder, which may differ from the dir that was passed in.
  return json{{"comment_id", req.id}, {"dir", folder->string()}};
}

}  // namespace

ToolSpec docx_comment_spec() {
  // The required list mirrors the checks in docx_comment; change the two together, or callers will
  // see arguments refused that the schema calls optional.
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"dir", {{"type", "string"}}},
           {"id", {{"type", "integer"}}},
           {"text", {{"type", "string"}}},
           {"author", {{"type", "string"}, {"default", kDefaultCommentAuthor}}},
           {"parent", {{"type", "integer"}}},
           {"paragraph_index",
            {{"type", "integer"},
             {"description", "0-based index of the top-level <w:p> in word/document.xml to anchor the comment to."}}},
           {"text_hint",
            {{"type", "string"},
             {"description", "Optional substring that the target paragraph must contain; mismatch is an error."}}},
       }},
      {"required", json::array({"dir", "id", "text", "paragraph_index"})},
  };
  return {.name = "docx_comment",
          .label = "添加批注",
          .description = "Add a comment (or reply) to an unpacked docx directory and wire it into the document so Word renders it. "
          "dir MUST be the out_dir from ooxml_unpack. The comment is anchored to the paragraph at `paragraph_index` "
          "(0-based, counting only top-level <w:p> elements under <w:body> in word/document.xml). Optionally pass "
          "`text_hint` to assert that paragraph contains the given substring (guards against miscounting); a "
          "mismatch is an error. The tool itself inserts commentRangeStart/End + commentReference anchors, writes "
          "comments.xml (and commentsExtended/people.xml as needed), so callers must NOT add range markup manually.",
          .parameters = std::move(parameters),
          .handler = docx_comment,
          .plan = plan_docx_comment};
}

}  // namespace pennorak::tools
