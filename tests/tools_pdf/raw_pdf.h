#pragma once
// PDFs written object by object, for pages cairo never writes.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace pennorak::testing {

// A PDF of the given objects (object i + 1 is objects[i], the catalogue
// first), each stream's bytes after "stream"; written as given, damage and
// all, and compressed by qpdf when asked.
struct RawObject {
  std::string dict;
  std::optional<std::string> stream = std::nullopt;
};

inline void write_raw_pdf(const std::filesystem::path& path, const std::vector<RawObject>& objects, bool compress = true) {
  std::string pdf = "%PDF-1.5\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n";
    if (objects[i].stream) {
      std::string dict = objects[i].dict;
      dict.insert(dict.rfind(">>"), " /Length " + std::to_string(objects[i].stream->size()) + " ");
      pdf += dict + "\nstream\n" + *objects[i].stream + "\nendstream";
    } else {
      pdf += objects[i].dict;
    }
    pdf += "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  const std::filesystem::path raw = compress ? std::filesystem::path(path.string() + ".raw") : path;
  std::ofstream(raw, std::ios::binary | std::ios::trunc) << pdf;
  if (!compress) return;
  QPDF q;
  q.processFile(raw.c_str());
  QPDFWriter writer(q, path.c_str());
  writer.setCompressStreams(true);
  writer.setStreamDataMode(qpdf_s_compress);
  writer.write();
  std::filesystem::remove(raw);
}

// One Letter page (object 3) drawing `content` with `resources`, objects
// from 5 on being `more`.
inline std::vector<RawObject> one_page(const std::string& resources, const std::string& content,
                                std::vector<RawObject> more = {}) {
  std::vector<RawObject> objects = {
      {"<< /Type /Catalog /Pages 2 0 R >>"},
      {"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources + " /Contents 4 0 R >>"},
      {"<< >>", content},
  };
  for (auto& o : more) objects.push_back(std::move(o));
  return objects;
}

// One page that is a single operator: a shading painted by a calculator
// function of `steps` operations at every pixel, one call into the engine
// that asks no stop check inside it: some 45 s at 72 dpi for the 20,000
// steps of a 160 KB page.
inline void write_shaded_pdf(const std::filesystem::path& path, int steps = 20000) {
  std::string function = "{ add 2 div";
  for (int i = 0; i < steps; ++i) function += " dup pop";
  function += " }";
  write_raw_pdf(path,
                one_page("<< /Shading << /Sh0 5 0 R >> >>", "/Sh0 sh",
                         {{"<< /ShadingType 1 /ColorSpace /DeviceGray /Domain [0 1 0 1] /Matrix [612 0 0 792 0 0] "
                           "/Function 6 0 R >>"},
                          {"<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] >>", function}}),
                false);
}

}  // namespace pennorak::testing
