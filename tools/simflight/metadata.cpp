// The drone's metadata: the XMP packet of the drone-dji namespace and the EXIF block,
// written as APP1 segments at the head of the JPEG stream.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "simflight.hpp"

namespace simflight {
namespace {

// Builds EXIF and XMP metadata as byte blocks and splices them into an encoded JPEG stream. Small
// helpers turn values into directory entries; the two EXIF builders gather these into directories,
// use ifd_size to fix where each directory starts, patch those offsets into the pointer entries,
// and then let write_ifd append the directories in that same order. jpeg_with_metadata combines
// the EXIF block with the XMP packet for a survey photo, while exif_tiff and jpeg_with_exif cover
// photos that carry EXIF alone. Both splicing functions put the new segments directly after the
// JPEG start marker.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// ---- a small little-endian TIFF/EXIF writer
struct Entry {
  // The count below is in units of the type, not in bytes: one rational counts 1 but fills 8
  // bytes, and a text counts its closing zero.
  uint16_t tag, type;
  uint32_t count;
  std::vector<uint8_t> data;  // the value bytes, little-endian
};

// Low byte first, to agree with the "II" mark at the head of the block: 0x0112 becomes 12 01.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(v & 255);
  b.push_back(v >> 8);
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back((v >> (8 * k)) & 255);
}

// The count includes the terminating zero, so "N" gives count 2 and still fits in the entry
// itself.
Entry ascii(uint16_t tag, const std::string& s) {
  Entry e{tag, 2, static_cast<uint32_t>(s.size() + 1), {}};
  e.data.assign(s.begin(), s.end());
  e.data.push_back(0);
  return e;
}
Entry short1(uint16_t tag, uint16_t v) {
  Entry e{tag, 3, 1, {}};
  put16(e.data, v);
  return e;
}
// The data is exactly four bytes and is stored inside the entry, so the pointer entries can start
// as 0 and be patched later without changing any directory size.
Entry long1(uint16_t tag, uint32_t v) {
  Entry e{tag, 4, 1, {}};
  put32(e.data, v);
  return e;
}
// The count is taken from the number of bytes, so the type must have one-byte elements; the
// callers pass types 1 and 7.
Entry bytes(uint16_t tag, uint16_t type, const std::vector<uint8_t>& v) {
  return Entry{tag, type, static_cast<uint32_t>(v.size()), v};
}
// Each pair is numerator then denominator. A single rational already takes 8 bytes, so it goes to
// the data area behind the directory.
Entry rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& v) {
  Entry e{tag, 5, static_cast<uint32_t>(v.size()), {}};
  for (auto& r : v) {
    put32(e.data, r.first);
    put32(e.data, r.second);
  }
  return e;
}

// Must predict exactly what write_ifd appends, because the following directory's offset is derived
// from it. Two entries with 4 and 5 data bytes need 2 + 24 + 4 for the table plus 6 for the padded
// long value, 36 in all.
size_t ifd_size(const std::vector<Entry>& ifd) {
  size_t n = 2 + 12 * ifd.size() + 4;
  for (auto& e : ifd)
    if (e.data.size() > 4) n += (e.data.size() + 1) & ~size_t(1);
  return n;
}

// Appends the IFD placed at offset `at` (from the TIFF header) to `out`.
void write_ifd(std::vector<uint8_t>& out, uint32_t at, const std::vector<Entry>& ifd) {
  // Long values start right after the entry count, the 12-byte entries and the closing link. With
  // `at` 8 and 9 entries that is 8 + 2 + 108 + 4 = 122. The offset holds only if `out` is already
  // `at` bytes long when this is called.
  uint32_t data_at = at + 2 + 12 * static_cast<uint32_t>(ifd.size()) + 4;
  std::vector<uint8_t> data;
  put16(out, static_cast<uint16_t>(ifd.size()));
  for (auto& e : ifd) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    // Values of up to four bytes sit in the entry's value field, left-aligned and zero-filled;
    // longer ones leave their offset there instead.
    if (e.data.size() <= 4) {
      std::vector<uint8_t> v = e.data;
      v.resize(4, 0);
      out.insert(out.end(), v.begin(), v.end());
    } else {
      put32(out, data_at + static_cast<uint32_t>(data.size()));
      data.insert(data.end(), e.data.begin(), e.data.end());
      // Padding to an even length keeps the next value's offset even and matches the rounding in
      // ifd_size.
      if (data.size() & 1) data.push_back(0);
    }
  }
  // A zero link ends the chain: the EXIF and GPS directories are reached through pointer entries,
  // not through this field.
  put32(out, 0);
  out.insert(out.end(), data.begin(), data.end());
}

// The sign is dropped here, so the caller must record the hemisphere separately. For -46.5 the
// result is 46/1, 30/1 and 0/1000000.
std::vector<std::pair<uint32_t, uint32_t>> dms(double deg) {
  deg = std::abs(deg);
  double d = std::floor(deg);
  double mf = (deg - d) * 60.0;
  double m = std::floor(mf);
  double s = (mf - m) * 60.0;
  // Seconds are kept in millionths, a step of about 0.03 mm on the ground along a meridian.
  uint32_t su = static_cast<uint32_t>(std::llround(s * 1000000.0));
  return {{static_cast<uint32_t>(d), 1}, {static_cast<uint32_t>(m), 1}, {su, 1000000}};
}

double focal_mm(const Camera& cam) { return cam.fx * 13.2 / cam.w; }  // a 13.2 mm wide sensor

int focal_35mm(const Camera& cam) {
  // inverse of the usual 35 mm fallback: f_px = f35 * hypot(w, max(h, 0.75 w)) / 43.27
  double hh = std::max<double>(cam.h, 0.75 * cam.w);
  // With width 4000, height 3000 and fx 3000 this is 3000 * 43.27 / 5000 = 25.96, stored as 26. A
  // 4000 x 2250 frame gives the same 26, since the height is raised to 0.75 of the width first.
  return static_cast<int>(std::lround(cam.fx * 43.27 / std::hypot(cam.w, hh)));
}

// Lays out header, main directory, EXIF directory and optional GPS directory. `sw` and `sh` are
// recorded as the pixel size independently of the camera's own size, while the focal lengths come
// from `cam`.
std::vector<uint8_t> exif_block(const Photo& p, const Camera& cam, const Options& o, int sw,
                                int sh) {
  std::vector<Entry> ifd0{ascii(0x010F, o.make),
                          ascii(0x0110, o.model),
                          short1(0x0112, static_cast<uint16_t>(p.orientation)),
                          rationals(0x011A, {{72, 1}}),
                          rationals(0x011B, {{72, 1}}),
                          short1(0x0128, 2),
                          ascii(0x0131, "simflight"),
                          ascii(0x0132, p.datetime),
                          long1(0x8769, 0)};
  // The pointer must be added before ifd_size runs on ifd0, or every later offset would be 12
  // bytes short. Its tag is higher than the ones above, which keeps the directory sorted.
  if (p.gps) ifd0.push_back(long1(0x8825, 0));
  double fmm = focal_mm(cam);
  std::vector<Entry> exif{
      rationals(0x829A, {{1, 1000}}),
      rationals(0x829D, {{28, 10}}),
      short1(0x8827, 100),
      bytes(0x9000, 7, {'0', '2', '3', '0'}),
      ascii(0x9003, p.datetime),
      ascii(0x9004, p.datetime),
      rationals(0x920A, {{static_cast<uint32_t>(std::llround(fmm * 1000)), 1000}}),
      short1(0xA001, 1),
      long1(0xA002, static_cast<uint32_t>(sw)),
      long1(0xA003, static_cast<uint32_t>(sh)),
      short1(0xA405, static_cast<uint16_t>(focal_35mm(cam)))};
  std::vector<Entry> gps;
  if (p.gps) {
    double alt = p.rec_abs_alt;
    // GPS numbers are stored unsigned with a reference beside them: an altitude of -12.5 becomes
    // reference 1 and 12500/1000.
    gps = {bytes(0x0000, 1, {2, 3, 0, 0}),
           ascii(0x0001, p.rec_lat >= 0 ? "N" : "S"),
           rationals(0x0002, dms(p.rec_lat)),
           ascii(0x0003, p.rec_lon >= 0 ? "E" : "W"),
           rationals(0x0004, dms(p.rec_lon)),
           bytes(0x0005, 1, {static_cast<uint8_t>(alt < 0 ? 1 : 0)}),
           rationals(0x0006, {{static_cast<uint32_t>(std::llround(std::abs(alt) * 1000)), 1000}})};
  }
  uint32_t at0 = 8;
  // Each directory starts where the previous one ends, its long values included.
  uint32_t at_exif = at0 + static_cast<uint32_t>(ifd_size(ifd0));
  uint32_t at_gps = at_exif + static_cast<uint32_t>(ifd_size(exif));
  for (auto& e : ifd0) {
    // Replaces the zero placeholder with the real offset; clearing first keeps the value at four
    // bytes.
    if (e.tag == 0x8769) {
      e.data.clear();
      put32(e.data, at_exif);
    }
    if (e.tag == 0x8825) {
      e.data.clear();
      put32(e.data, at_gps);
    }
  }
  std::vector<uint8_t> t{'I', 'I', 42, 0};
  put32(t, at0);
  // The writing order must follow the order in which the offsets were computed, since write_ifd
  // only appends and does not seek to `at`.
  write_ifd(t, at0, ifd0);
  write_ifd(t, at_exif, exif);
  if (p.gps) write_ifd(t, at_gps, gps);
  return t;
}

// The length field counts itself, the head and the body but not the two marker bytes. It is 16
// bits wide and big-endian, unlike the TIFF data inside, hence the limit and the throw.
void append_segment(std::vector<uint8_t>& out, uint8_t marker, const std::string& head,
                    const std::vector<uint8_t>& body) {
  size_t len = 2 + head.size() + body.size();
  if (len > 65535) throw std::runtime_error("metadata segment too large");
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len & 255));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

// Collects the drone attributes in a separate string first, then places them inside the opening
// tag of the Description element. The prefix and its namespace address must change together.
std::string xmp_packet(const Photo& p, const Camera& cam, const Options& o) {
  const std::string px = o.old_prefix ? "drone" : "drone-dji";
  const std::string ns =
      o.old_prefix ? "http://www.dji.com/drone/1.0/" : "http://www.dji.com/drone-dji/1.0/";
  std::string a;
  auto attr = [&](const std::string& k, const std::string& v) {
    a += "   " + px + ":" + k + "=\"" + v + "\"\n";
  };
  // Without GPS the position and absolute altitude are left out altogether, while the relative
  // altitude and the angles are still written.
  if (p.gps) {
    attr("GpsLatitude", fmt("%.10f", p.rec_lat));
    attr("GpsLongitude", fmt("%.10f", p.rec_lon));
    attr("AbsoluteAltitude", fmt("%+.3f", p.rec_abs_alt));
  }
  attr("RelativeAltitude", fmt("%+.3f", p.rec_rel_alt));
  attr("GimbalRollDegree", fmt("%+.2f", p.rec_roll));
  attr("GimbalYawDegree", fmt("%+.2f", p.rec_yaw));
  attr("GimbalPitchDegree", fmt("%+.2f", p.rec_pitch));
  attr("FlightRollDegree", fmt("%+.2f", p.flight_roll));
  attr("FlightYawDegree", fmt("%+.2f", p.flight_yaw));
  attr("FlightPitchDegree", fmt("%+.2f", p.flight_pitch));
  attr("CamReverse", "0");
  attr("GimbalReverse", "0");
  if (!o.no_calibration) {
    attr("CalibratedFocalLength", fmt("%.6f", cam.fx));
    attr("CalibratedOpticalCenterX", fmt("%.6f", cam.cx));
    attr("CalibratedOpticalCenterY", fmt("%.6f", cam.cy));
  }
  // The accuracy values qualify a recorded position, so they are written only when there is one.
  if (p.gps && o.rtk) {
    attr("RtkFlag", "50");
    attr("RtkStdLon", fmt("%.5f", p.rtk_std_lon));
    attr("RtkStdLat", fmt("%.5f", p.rtk_std_lat));
    attr("RtkStdHgt", fmt("%.5f", p.rtk_std_hgt));
  }
  // The dewarp values repeat the calibration, so switching off either one removes them.
  if (!o.no_dewarp && !o.no_calibration) {
    attr("DewarpFlag", "0");
    std::string d = "2024-03-18;";
    // The principal point is given as an offset from the image centre: cx 2010 in a 4000 wide
    // frame is written as 10. The attribute's order is fx, fy, the two offsets, then the five
    // distortion terms.
    double v[9] = {cam.fx,      cam.fy,      cam.cx - cam.w / 2.0, cam.cy - cam.h / 2.0,
                   cam.dist[0], cam.dist[1], cam.dist[2],          cam.dist[3],
                   cam.dist[4]};
    for (int k = 0; k < 9; ++k) d += (k ? "," : "") + fmt("%.12f", v[k]);
    attr("DewarpData", d);
  }
  std::string s;
  // The escaped bytes are the UTF-8 byte order mark, which tells a packet scanner the encoding.
  s += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  s += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  s += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  s += "  <rdf:Description rdf:about=\"DJI Meta Data\"\n";
  s += "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n";
  s += "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n";
  s += "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n";
  s += "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n";
  s += "    xmlns:" + px + "=\"" + ns + "\"\n";
  s += "   tiff:Make=\"" + o.make + "\"\n";
  s += "   tiff:Model=\"" + o.model + "\"\n";
  s += "   dc:format=\"image/jpg\"\n";
  s += a;
  std::string iso = p.datetime;  // EXIF "YYYY:MM:DD hh:mm:ss" -> ISO 8601
  // The length check guards the three fixed positions; a shorter text passes through unchanged.
  if (iso.size() >= 19) {
    iso[4] = '-';
    iso[7] = '-';
    iso[10] = 'T';
  }
  s += "   xmp:CreateDate=\"" + iso + "\">\n";
  s += "  </rdf:Description>\n";
  s += " </rdf:RDF>\n";
  s += "</x:xmpmeta>\n";
  // Blank padding lets an editor grow the packet in place, as the "w" in the closing line permits.
  s += std::string(512, ' ') + "\n";
  s += "<?xpacket end=\"w\"?>";
  return s;
}

// Same layout as exif_block but with no GPS directory and with optional focal fields, so a photo
// can be given more or less to calibrate from.
std::vector<uint8_t> exif_tiff(const ExifFields& f) {
  std::vector<Entry> ifd0{ascii(0x010F, f.make),
                          ascii(0x0110, f.model),
                          short1(0x0112, static_cast<uint16_t>(f.orientation)),
                          rationals(0x011A, {{72, 1}}),
                          rationals(0x011B, {{72, 1}}),
                          short1(0x0128, 2),
                          ascii(0x0131, "simflight"),
                          ascii(0x0132, f.datetime),
                          long1(0x8769, 0)};
  // tags in ascending order, as the directory requires
  std::vector<Entry> exif{rationals(0x829A, {{1, 120}}),
                          rationals(0x829D, {{18, 10}}),
                          short1(0x8827, 200),
                          bytes(0x9000, 7, {'0', '2', '3', '2'}),
                          ascii(0x9003, f.datetime),
                          ascii(0x9004, f.datetime)};
  // A zero denominator marks an absent rational; the field is then omitted instead of being
  // written as a division by zero.
  if (f.focal_mm.second) exif.push_back(rationals(0x920A, {f.focal_mm}));
  exif.push_back(short1(0xA001, 1));
  exif.push_back(long1(0xA002, static_cast<uint32_t>(f.w)));
  exif.push_back(long1(0xA003, static_cast<uint32_t>(f.h)));
  // The x resolution decides for all three fields, so the y resolution and the unit must be filled
  // in with it.
  if (f.plane_xres.second) {
    exif.push_back(rationals(0xA20E, {f.plane_xres}));
    exif.push_back(rationals(0xA20F, {f.plane_yres}));
    exif.push_back(short1(0xA210, static_cast<uint16_t>(f.plane_unit)));
  }
  if (f.focal_35mm > 0) exif.push_back(short1(0xA405, static_cast<uint16_t>(f.focal_35mm)));
  // Computed only after ifd0 is complete, as its size decides where the EXIF directory begins.
  const uint32_t at0 = 8, at_exif = at0 + static_cast<uint32_t>(ifd_size(ifd0));
  for (auto& e : ifd0)
    if (e.tag == 0x8769) {
      e.data.clear();
      put32(e.data, at_exif);
    }
  std::vector<uint8_t> t{'I', 'I', 42, 0};
  put32(t, at0);
  write_ifd(t, at0, ifd0);
  write_ifd(t, at_exif, exif);
  return t;
}

// Puts the TIFF block in front of the encoder's remaining segments and pixel data; the pixels are
// not decoded again.
std::vector<uint8_t> jpeg_with_exif(const std::vector<uint8_t>& jpeg,
                                    const std::vector<uint8_t>& tiff) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
    throw std::runtime_error("not a JPEG stream");
  size_t pos = 2;
  // Steps over leading APP0 segments. The stored length includes its own two bytes, so a length of
  // 16 moves `pos` by 18, from 2 to 20.
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] == 0xE0) {
    size_t len = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
    pos += 2 + len;
  }
  std::vector<uint8_t> out{0xFF, 0xD8};
  // The explicit length of 6 keeps both zero bytes; building the string from the literal alone
  // would stop at the first.
  append_segment(out, 0xE1, std::string("Exif\0\0", 6), tiff);
  out.insert(out.end(), jpeg.begin() + static_cast<long>(pos), jpeg.end());
  return out;
}

// The camera as the metadata claims it: both focal lengths are scaled by a percentage, everything
// else is copied. An error of 2 turns 3000 into 3060.
Camera recorded_camera(const Camera& cam, const Options& o) {
  Camera r = cam;
  if (o.focal_error != 0) {
    r.fx *= 1.0 + o.focal_error / 100.0;
    r.fy *= 1.0 + o.focal_error / 100.0;
  }
  return r;
}

std::vector<uint8_t> jpeg_with_metadata(const std::vector<uint8_t>& jpeg, const Photo& p,
                                        const Camera& true_cam, const Options& o, int stored_w,
                                        int stored_h) {
  // EXIF and XMP both take this camera, so a focal error shows up consistently in the two blocks
  // and the caller's true camera is untouched.
  const Camera cam = recorded_camera(true_cam, o);
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
    throw std::runtime_error("not a JPEG stream");
  size_t pos = 2;
  // drop the encoder's JFIF header: a drone's file starts with its EXIF block
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] == 0xE0) {
    size_t len = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
    pos += 2 + len;
  }
  std::vector<uint8_t> out{0xFF, 0xD8};
  append_segment(out, 0xE1, std::string("Exif\0\0", 6), exif_block(p, cam, o, stored_w, stored_h));
  if (!o.no_xmp) {
    std::string x = xmp_packet(p, cam, o);
    append_segment(out, 0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29),
                   std::vector<uint8_t>(x.begin(), x.end()));
  }
  // The rest of the encoder's stream follows unchanged, beginning with the first segment that is
  // not APP0.
  out.insert(out.end(), jpeg.begin() + static_cast<long>(pos), jpeg.end());
  return out;
}

}  // namespace simflight
