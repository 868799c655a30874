// Device-independent bitmaps: decoding packed DIBs and DIB rows into images, and building packed DIBs.
#include <cstring>

#include "ui/gdi/gdi_internal.h"

namespace zhk::ui {
namespace {

// Bytes of one row: bits rounded up to whole 32-bit words.
std::size_t Stride(int width, int bits) { return ((std::size_t(width) * bits + 31) / 32) * 4; }

// Guards the builder and both decoders, whose switches on the depth have no default case.
bool SupportedDepth(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// Counts the zero bits below the lowest set bit: 0x03E0 gives 5. A zero mask gives 0 instead of
// looping forever.
int MaskShift(DWORD mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// One 16- or 32-bit pixel through a channel mask, scaled to 8 bits.
int Channel(DWORD value, DWORD mask) {
  // A missing channel reads as 0; going on would divide by zero below.
  if (mask == 0) return 0;
  // Moving mask and value down together makes the mask the channel's largest value. With mask
  // 0x03E0, m is 31, so a field of 31 becomes 255 and one of 16 becomes 16 * 255 / 31 = 131.
  int shift = MaskShift(mask);
  DWORD m = mask >> shift;
  DWORD v = (value & mask) >> shift;
  return int(v * 255 / m);
}

}  // namespace

// A stated count wins at any depth. Otherwise depths up to 8 get a full table, such as 16 entries
// for 4 bits, and deeper ones get none.
int DibColourCount(const BITMAPINFOHEADER& header) {
  if (header.biClrUsed != 0) return int(header.biClrUsed);
  return header.biBitCount < 9 ? 1 << header.biBitCount : 0;
}

// Lays out header, colour table and rows in one block. The pixels come in top row first; they are
// table indices up to 8 bits and COLORREF values at 24 and 32, where the table is ignored. Bad
// sizes, a pixel count other than width * height or an unsupported depth give an empty vector. 16
// bits can be decoded but not built.
std::vector<BYTE> BuildPackedDib(int width, int height, int bits, const std::vector<COLORREF>& table,
                                 const std::vector<std::uint32_t>& pixels) {
  if (width <= 0 || height <= 0 || !SupportedDepth(bits) || bits == 16 ||
      pixels.size() != std::size_t(width) * std::size_t(height)) {
    return {};
  }
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = WORD(bits);
  h.biCompression = BI_RGB;
  h.biClrUsed = bits <= 8 ? DWORD(table.size()) : 0;
  // A 24-bit row of 3 pixels holds 9 bytes and is padded to 12, so two such rows with the 40-byte
  // header make 64 bytes.
  std::size_t stride = Stride(width, bits);
  h.biSizeImage = DWORD(stride * height);
  // The zero fill matters: row padding is never written, and the indexed depths OR their pixels
  // into the bytes.
  std::vector<BYTE> out(sizeof h + h.biClrUsed * sizeof(RGBQUAD) + h.biSizeImage, 0);
  std::memcpy(out.data(), &h, sizeof h);
  BYTE* p = out.data() + sizeof h;
  for (COLORREF c : bits <= 8 ? table : std::vector<COLORREF>{}) {
    RGBQUAD q{GetBValue(c), GetGValue(c), GetRValue(c), 0};
    std::memcpy(p, &q, sizeof q);
    p += sizeof q;
  }
  for (int y = 0; y < height; ++y) {
    BYTE* row = p + std::size_t(height - 1 - y) * stride;  // bottom-up
    for (int x = 0; x < width; ++x) {
      std::uint32_t v = pixels[std::size_t(y) * width + x];
      switch (bits) {
        case 1:
        case 4:
        case 8: {
          // The leftmost pixel takes the highest bits of its byte. At 4 bits, x = 3 starts at bit
          // 12, which is byte 1 with shift 0, the low half. The mask drops index bits that do not
          // fit the depth.
          std::size_t bit = std::size_t(x) * bits;
          int shift = 8 - bits - int(bit % 8);
          row[bit / 8] |= BYTE((v & ((1u << bits) - 1)) << shift);
          break;
        }
        case 24:
          // The file order is blue, green, red, while a COLORREF keeps red in its lowest byte.
          row[x * 3] = GetBValue(v);
          row[x * 3 + 1] = GetGValue(v);
          row[x * 3 + 2] = GetRValue(v);
          break;
        case 32:
          row[x * 4] = GetBValue(v);
          row[x * 4 + 1] = GetGValue(v);
          row[x * 4 + 2] = GetRValue(v);
          row[x * 4 + 3] = 0;
          break;
      }
    }
  }
  return out;
}

namespace gdi {

// No size is passed in, so the caller must make sure that bits holds stride * height bytes and
// that colours holds the table or the three masks. Input it does not support gives a null image.
QImage DecodeDib(const BITMAPINFOHEADER& h, const RGBQUAD* colours, const void* bits) {
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1 ||
      !SupportedDepth(h.biBitCount) || bits == nullptr) {
    return QImage();
  }
  bool fields = h.biCompression == BI_BITFIELDS;
  // Masks are accepted only at 16 and 32 bits; compressed forms are refused.
  if (h.biCompression != BI_RGB && !(fields && (h.biBitCount == 16 || h.biBitCount == 32))) return QImage();
  int width = h.biWidth;
  int height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  // At this limit the 32-bit image takes 16384 * 16384 * 4 bytes, one gibibyte.
  if (width > 16384 || height > 16384) return QImage();
  // A positive height means the last row is stored first; a negative one means the rows run from
  // the top.
  bool bottom_up = h.biHeight > 0;
  int count = DibColourCount(h);
  if (h.biBitCount <= 8 && colours == nullptr) return QImage();
  DWORD rmask = 0, gmask = 0, bmask = 0;
  if (fields) {
    // The three masks follow the header where a colour table would start.
    const auto* m = reinterpret_cast<const DWORD*>(colours);
    if (m == nullptr) return QImage();
    rmask = m[0];
    gmask = m[1];
    bmask = m[2];
  } else if (h.biBitCount == 16) {
    // Without masks a 16-bit pixel has five bits per channel, red highest, and its top bit is
    // ignored.
    rmask = 0x7C00;
    gmask = 0x03E0;
    bmask = 0x001F;
  }
  QImage image(width, height, QImage::Format_RGB32);
  std::size_t stride = Stride(width, h.biBitCount);
  const auto* base = static_cast<const BYTE*>(bits);
  for (int y = 0; y < height; ++y) {
    const BYTE* row = base + std::size_t(bottom_up ? height - 1 - y : y) * stride;
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      switch (h.biBitCount) {
        case 1:
        case 4:
        case 8: {
          std::size_t bit = std::size_t(x) * h.biBitCount;
          int shift = 8 - h.biBitCount - int(bit % 8);
          int index = (row[bit / 8] >> shift) & ((1 << h.biBitCount) - 1);
          // An index past the table reads as black rather than beyond the resource.
          if (index >= count) {
            out[x] = qRgb(0, 0, 0);
          } else {
            const RGBQUAD& q = colours[index];
            out[x] = qRgb(q.rgbRed, q.rgbGreen, q.rgbBlue);
          }
          break;
        }
        case 16: {
          // Joined byte by byte, low byte first, so the row needs no alignment.
          DWORD v = DWORD(row[x * 2]) | DWORD(row[x * 2 + 1]) << 8;
          out[x] = qRgb(Channel(v, rmask), Channel(v, gmask), Channel(v, bmask));
          break;
        }
        case 24:
          out[x] = qRgb(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
          break;
        case 32: {
          DWORD v = DWORD(row[x * 4]) | DWORD(row[x * 4 + 1]) << 8 | DWORD(row[x * 4 + 2]) << 16 |
                    DWORD(row[x * 4 + 3]) << 24;
          // Without masks the bytes are already blue, green, red, and the fourth is ignored rather
          // than taken as alpha.
          out[x] = fields ? qRgb(Channel(v, rmask), Channel(v, gmask), Channel(v, bmask))
                          : qRgb(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]);
          break;
        }
      }
    }
  }
  return image;
}

// Checks the sizes that DecodeDib cannot check, then finds the table and the rows behind the
// header.
QImage DecodePackedDib(const void* data, std::size_t size) {
  if (data == nullptr || size < sizeof(BITMAPINFOHEADER)) return QImage();
  BITMAPINFOHEADER h;
  // Copied out because the data may not be aligned for the structure.
  std::memcpy(&h, data, sizeof h);
  // Longer headers are accepted; their extra fields are skipped by stepping over biSize bytes.
  if (h.biSize < sizeof h || h.biSize > size) return QImage();
  std::size_t table = h.biCompression == BI_BITFIELDS ? 12 : std::size_t(h.biBitCount <= 8 ? DibColourCount(h) : 0) * 4;
  if (h.biBitCount <= 8 && DibColourCount(h) > 256) return QImage();
  int width = h.biWidth;
  // Widened before the sign changes, as the lowest 32-bit value has no positive counterpart in 32
  // bits.
  long long height = h.biHeight < 0 ? -static_cast<long long>(h.biHeight) : h.biHeight;
  if (width <= 0 || height == 0 || width > 16384 || height > 16384 || !SupportedDepth(h.biBitCount)) return QImage();
  std::size_t need = h.biSize + table + Stride(width, h.biBitCount) * std::size_t(height);
  if (need > size) return QImage();
  const auto* p = static_cast<const BYTE*>(data);
  // The colour table (or the masks) is copied out, as the resource bytes need not be aligned.
  std::vector<RGBQUAD> colours(table / 4 + 1);
  std::memcpy(colours.data(), p + h.biSize, table);
  // The table is null only when there are neither colours nor masks, which DecodeDib accepts above
  // 8 bits.
  return DecodeDib(h, table == 0 ? nullptr : colours.data(), p + h.biSize + table);
}

}  // namespace gdi
}  // namespace zhk::ui
