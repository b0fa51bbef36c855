/*
 * Checks a pull reader of XML, its attribute iterator and its reference check against fixed
 * expected results. Event tests drain a reader into flat strings, so kind, text, byte offsets and
 * error message are compared in one go. Attribute tests feed the iterator the bare inside of a tag
 * and record values and errors in the order they come. The reader stops at its first error here,
 * while the iterator is read on past its errors.
 */
#include <gtest/gtest.h>

#include "util/xml.h"

using namespace pennorak::util::xml;

namespace {

// kind:content-or-name@begin-end for each event up to the end or an error.
std::vector<std::string> tokens(std::string_view text, Options options = {}) {
  Reader r(text, options);
  std::vector<std::string> out;
  while (true) {
    auto ev = r.next();
    // An error is kept as the last entry, so the events read before it can be compared too.
    if (!ev) {
      out.push_back("error:" + ev.error().message);
      return out;
    }
    // Indexed by the numeric value of the event kind, so the order must match the enum's.
    static const char* kinds[] = {"start", "end", "empty", "text", "cdata", "comment", "decl", "pi", "doctype", "eof"};
    std::string_view what = ev->name.empty() ? ev->content : ev->name;
    out.push_back(std::string(kinds[static_cast<int>(ev->kind)]) + ":" + std::string(what) + "@" +
                  std::to_string(ev->begin) + "-" + std::to_string(ev->end));
    if (ev->kind == EventKind::Eof) return out;
  }
}

TEST(XmlReader, EventsWithOffsetsInBothTextModes) {
  const std::string text = "\xEF\xBB\xBF<?xml version=\"1.0\"?><a x=\"1>2\"> hi <b/><!--c--><![CDATA[d]]><?pi z?></a>";
  using V = std::vector<std::string>;
  // Offsets count bytes of the whole input: the three-byte mark puts the declaration at 3.
  // Trimming moves a text's offsets as well: " hi " fills 35-39 but is reported as 36-38.
  EXPECT_EQ(tokens(text), (V{"decl:xml version=\"1.0\"@3-24", "start:a@24-35", "text:hi@36-38", "empty:b@39-43",
                             "comment:c@43-51", "cdata:d@51-64", "pi:pi z@64-72", "end:a@72-76", "eof:@76-76"}));
  // The unclosed b still gives its start event; the error comes when the input runs out.
  EXPECT_EQ(tokens("<a> \n </a><b>", {.trim_text = false}),
            (V{"start:a@0-3", "text: \n @3-6", "end:a@6-10", "start:b@10-13",
               "error:unexpected end of input: element <b> is not closed"}));
  EXPECT_EQ(tokens("<!DOCTYPE a [<!ENTITY e \"x>\">]><a/>"),
            (V{"doctype: a [<!ENTITY e \"x>\">]@0-31", "empty:a@31-35", "eof:@35-35"}));
  EXPECT_EQ(tokens(""), (V{"eof:@0-0"}));
}

TEST(XmlReader, Errors) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"<a></b>", "mismatched end tag: expected </a>, found </b>"},
      {"</a>", "unexpected end tag </a>"},
      {"<a></a  >", ""},
      {"<a x=\"1", "unexpected end of input inside start tag"},
      {"<a x='1\">", "unexpected end of input inside start tag"},
      {"<a y='\">' z=\"'>\"></a>", ""},
      {"<!-- x", "unexpected end of input inside comment"},
      {"<![CDATA[x", "unexpected end of input inside CDATA section"},
      {"<a><!-- -- --></a>", ""},
  };
  for (const auto& c : cases) {
    auto t = tokens(c.text);
    std::string last = t.back();
    // An empty expected error means the last event was not an error.
    EXPECT_EQ(last.starts_with("error:") ? last.substr(6) : "", c.error) << c.text;
  }
}

TEST(XmlReader, AttributesAndReferences) {
  // Values stay raw, so &amp; is not expanded.
  AttributeIterator it(" a=\"1\" b='x&amp;y' c d=2 a=\"3\" e=\"5\"");
  std::vector<std::string> seen;
  while (auto item = it.next())
    seen.push_back(*item ? std::string((*item)->name) + "=" + std::string((*item)->value) : "!" + item->error());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=x&amp;y", "!attribute c has no value",
                                            "!value of attribute d is not quoted", "!duplicate attribute a", "e=5"}));

  // Past the first few names of a tag, duplicates are still found, early
  // and late ones alike; a tag of many names is read in one pass.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += " n" + std::to_string(i) + "=\"v\"";
  many += " n3=\"x\" n15000=\"y\" z=\"1\"";
  AttributeIterator wide(many);
  std::vector<std::string> errors;
  int read = 0;
  while (auto item = wide.next()) {
    if (*item) ++read;
    else errors.push_back(item->error());
  }
  // The 20000 numbered names and z; the two repeats count as errors.
  EXPECT_EQ(read, 20001);
  EXPECT_EQ(errors, (std::vector<std::string>{"duplicate attribute n3", "duplicate attribute n15000"}));

  EXPECT_EQ(check_references("a &amp; &lt;&gt;&quot;&apos; &#10; &#x1F600;"), std::nullopt);
  for (std::string bad : {"AT&T", "&nbsp;", "&#;", "&#xZZ;", "a<b", "&amp"}) EXPECT_TRUE(check_references(bad)) << bad;
}

}  // namespace
