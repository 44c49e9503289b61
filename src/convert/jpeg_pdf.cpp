#include "convert/jpeg_pdf.h"

#include <algorithm>
#include <array>

#include "convert/formats.h"

namespace zar::convert {
namespace {

int be16(std::string_view b, size_t at) { return (uint8_t(b[at]) << 8) | uint8_t(b[at + 1]); }

}  // namespace

jpegDims jpegSize(std::string_view b) {
  size_t i = 0;
  while (i + 8 < b.size()) {
    if (uint8_t(b[i]) != 0xFF) {
      ++i;
      continue;
    }
    const uint8_t m = uint8_t(b[i + 1]);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
      i += 2;
      continue;
    }
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      jpegDims d{be16(b, i + 7), be16(b, i + 5), false};
      d.OK = d.Width != 0 && d.Height != 0;
      return d;
    }
    if (i + 3 >= b.size()) break;
    const int len = be16(b, i + 2);
    if (len < 2) break;
    i += size_t(len) + 2;
  }
  return {};
}

zar::Result<std::string> wrapJPEGPage(std::string_view jpeg) {
  const jpegDims d = jpegSize(jpeg);
  if (!d.OK) return Fail(ErrNothingToConvert);
  const int64_t pw = std::max<int64_t>(1, d.Width * 72 / 96), ph = std::max<int64_t>(1, d.Height * 72 / 96);
  const std::string content = Sprintf("q\n%d 0 0 %d 0 0 cm\n/Im0 Do\nQ\n", pw, ph);
  std::string out;
  out.reserve(jpeg.size() + 1024);
  std::array<size_t, 5> offsets{};
  auto object = [&](int n, const std::string& body) {
    offsets[size_t(n - 1)] = out.size();
    out += Sprintf("%d 0 obj\n%s\nendobj\n", n, body);
  };
  out += "%PDF-1.4\n";
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(3, Sprintf("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 4 0 R >> >> "
                    "/Contents 5 0 R >>",
                    pw, ph));
  offsets[3] = out.size();
  out += Sprintf("4 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                 "/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n",
                 d.Width, d.Height, int64_t(jpeg.size()));
  out.append(jpeg);
  if (jpeg.empty() || jpeg.back() != '\n') out += '\n';
  out += "endstream\nendobj\n";
  object(5, Sprintf("<< /Length %d >>\nstream\n%s\nendstream", int64_t(content.size()), content));
  const size_t xref = out.size();
  out += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t off : offsets) out += Sprintf("%010d 00000 n \n", int64_t(off));
  out += Sprintf("trailer << /Size 6 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", int64_t(xref));
  return out;
}

}  // namespace zar::convert
