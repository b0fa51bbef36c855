#pragma once
// Reading test outputs back with qpdf and Poppler.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/pdf/pdf_engine.h"

namespace pennorak::testing {

// The text of each page, trimmed of line ends.
inline std::vector<std::string> page_texts(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto pages = tools::extract_pdf_text(path, std::nullopt);
  if (!pages) return {"<" + pages.error() + ">"};
  for (auto& p : *pages) {
    std::string t = p.text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    out.push_back(t);
  }
  return out;
}

// The /Rotate each page shows with (inherited ones included), as qpdf sees it.
inline std::vector<long long> page_rotations(const std::filesystem::path& path) {
  QPDF q;
  q.processFile(path.c_str());
  std::vector<long long> out;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    auto r = page.getAttribute("/Rotate", false);
    out.push_back(r.isInteger() ? r.getIntValue() : 0);
  }
  return out;
}

// Page objects stored in the file, reachable from its tree or not.
inline int page_objects_in_file(const std::filesystem::path& path) {
  QPDF q;
  q.processFile(path.c_str());
  int n = 0;
  for (auto& obj : q.getAllObjects())
    if (obj.isDictionary() && obj.getKey("/Type").isNameAndEquals("/Page")) ++n;
  return n;
}

// Rewrites a 3-page file so pages 2 and 3 sit under a middle /Pages node
// that gives them /Rotate 90 and their /MediaBox, and page 2 its
// /Resources; an outline
// item points at page 2.
inline void nest_pages_with_inherited_attributes(const std::filesystem::path& in, const std::filesystem::path& out) {
  QPDF q;
  q.processFile(in.c_str());
  auto root_pages = q.getRoot().getKey("/Pages");
  auto kids = root_pages.getKey("/Kids");
  auto p1 = kids.getArrayItem(0), p2 = kids.getArrayItem(1), p3 = kids.getArrayItem(2);
  auto mid = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages /Count 2 /Rotate 90 >>"));
  mid.replaceKey("/Kids", QPDFObjectHandle::newArray({p2, p3}));
  mid.replaceKey("/Parent", root_pages);
  mid.replaceKey("/MediaBox", p2.getKey("/MediaBox"));
  mid.replaceKey("/Resources", p2.getKey("/Resources"));
  p2.removeKey("/Resources");
  for (auto p : {p2, p3}) {
    p.removeKey("/MediaBox");
    p.replaceKey("/Parent", mid);
  }
  root_pages.replaceKey("/Kids", QPDFObjectHandle::newArray({p1, mid}));
  auto outline_item = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Two) >>"));
  auto outlines = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines /Count 1 >>"));
  outline_item.replaceKey("/Dest", QPDFObjectHandle::newArray({p2, QPDFObjectHandle::newName("/Fit")}));
  outline_item.replaceKey("/Parent", outlines);
  outlines.replaceKey("/First", outline_item);
  outlines.replaceKey("/Last", outline_item);
  q.getRoot().replaceKey("/Outlines", outlines);
  QPDFWriter w(q, out.c_str());
  w.write();
}

}  // namespace pennorak::testing
