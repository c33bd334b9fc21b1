/*
 * Turns a computed accuracy report into summary lines, a CSV table and an HTML page, and stores
 * the last two beside the caller's JSON under one base name. view_of first flattens the report
 * into a ReportView, and the formatters read that view alone, so they compute nothing beyond
 * converting metres to centimetres. report_html embeds the lines of summary_text, and write_report
 * derives the paths, makes the folders and then writes the files.
 */
#include "photo/drimble/report.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/textfile.hpp"
#include "photo/drimble/tables.hpp"

namespace velmora::drimble {

namespace {
// Takes metres and gives centimetres with one decimal: 0.0234 becomes "2.3".
std::string cm(double m) { return py_format(m * 100.0, ".1f"); }
std::string kind_label(const std::string& k) { return k == "drimble" ? "DRIMBLE" : "Kiểm tra"; }

// The apostrophe goes in before csv_field quotes the text, so =A,B ends up as "'=A,B" with the
// apostrophe inside the quotes. Numeric columns must not pass through here, or a negative
// difference such as -0.012 would turn into text.
std::string csv_text_cell(const std::string& s) {
  if (!s.empty() &&
      (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
    return csv_field("'" + s);
  return csv_field(s);
}

// Creates the folders from the top down: "a/b/c" tries "a", then "a/b", then "a/b/c".
void make_dirs(const std::string& dir) {
  if (dir.empty()) return;
  std::string at;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    at = dir.substr(0, j);
    // The leading slash of an absolute path yields an empty prefix, which is skipped. EEXIST is
    // accepted because upper folders usually exist already, but mkdir also reports it for a plain
    // file.
    if (!at.empty() && ::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, at);
    i = j + 1;
  }
  // Settles what EEXIST left open: the final path must be a folder. stat follows symbolic links,
  // so a link to a folder passes.
  struct stat sb;
  if (::stat(dir.c_str(), &sb) != 0) throw OSError(errno, dir);
  if (!S_ISDIR(sb.st_mode)) throw OSError(EEXIST, dir);
}
}  // namespace

ReportView view_of(const Report& r) {
  ReportView v;
  v.crs = r.crs, v.how = r.how, v.n_drimble = std::to_string(r.n_drimble);
  v.shift = r.shift, v.yaw_deg = r.yaw_deg, v.scale = r.scale;
  // An absent group stays absent in the view instead of becoming zeros, which would read as a
  // perfect fit.
  auto rv = [](const std::optional<Rms>& x) -> std::optional<RmsView> {
    if (!x) return std::nullopt;
    return RmsView{std::to_string(x->n), x->E, x->N, x->H, x->Z, x->T};
  };
  v.drimble = rv(r.drimble), v.check = rv(r.check);
  if (r.loo) v.loo = LooView{std::to_string(r.loo->n), r.loo->worst, r.loo->H_med, r.loo->H_max};
  v.warnings = r.warnings;
  // The braces fill RowView by position, so this order must match its declaration. w.tri lands in
  // has_d and decides whether the writers print the six numbers after it.
  for (const auto& w : r.rows)
    v.rows.push_back({w.name, w.kind, std::to_string(w.n_img), w.note, w.tri, w.dE, w.dN, w.dZ,
                      w.dH, w.d3, w.px});
  return v;
}

std::vector<std::string> summary_text(const ReportView& r) {
  std::vector<std::string> out;
  out.push_back("Hệ tọa độ DRIMBLE: " + r.crs + "; phép khớp: " + r.how + "; " + r.n_drimble +
                " DRIMBLE");
  // The "+" formats print the sign even for positive values, so the direction of the shift and yaw
  // can be read off.
  out.push_back("Mô hình lệch so với DRIMBLE: dịch (" + py_format(r.shift[0], "+.2f") + ", " +
                py_format(r.shift[1], "+.2f") + ", " + py_format(r.shift[2], "+.2f") + ") m, yaw " +
                py_format(r.yaw_deg, "+.3f") + "°, tỷ lệ " + py_format(r.scale, ".5f"));
  // A group without statistics adds no line, so the number of summary lines varies.
  auto line = [&](const std::optional<RmsView>& x, const char* label) {
    if (!x) return;
    out.push_back(std::string(label) + ": n=" + x->n + "  RMSE ngang " + cm(x->H) + " cm (E " +
                  cm(x->E) + ", N " + cm(x->N) + "), cao " + cm(x->Z) + " cm, 3D " + cm(x->T) +
                  " cm");
  };
  line(r.drimble, "DRIMBLE (sai số dư sau khớp)");
  line(r.check, "Điểm kiểm tra (độc lập)");
  if (r.loo)
    out.push_back("Bỏ-một-điểm-rồi-chấm (DRIMBLE): n=" + r.loo->n + ", trung vị " +
                  cm(r.loo->H_med) + " cm, lớn nhất " + cm(r.loo->H_max) + " cm (" + r.loo->worst +
                  ") — số đo gần hơn sai số dư vì điểm không tham gia khớp");
  for (const auto& w : r.warnings) out.push_back("Cảnh báo: " + w);
  return out;
}

std::string report_csv(const ReportView& r) {
  // The byte-order mark lets spreadsheet programs recognise the Vietnamese headings as UTF-8.
  std::string out = "\xEF\xBB\xBF";
  out += "Điểm,Loại,Số ảnh,dE (m),dN (m),dZ (m),Ngang (m),3D (m),Chiếu lại (px),Ghi chú\r\n";
  for (const auto& w : r.rows) {
    out += csv_text_cell(w.name) + "," + csv_field(kind_label(w.kind)) + "," + csv_field(w.n_img) +
           ",";
    // Both branches produce six cells, empty ones where the row has no differences, so the note
    // stays in the tenth column.
    if (w.has_d)
      out += py_format(w.dE, ".3f") + "," + py_format(w.dN, ".3f") + "," + py_format(w.dZ, ".3f") +
             "," + py_format(w.dH, ".3f") + "," + py_format(w.d3, ".3f") + "," +
             py_format(w.px, ".2f") + ",";
    else
      out += ",,,,,,";
    out += csv_text_cell(w.note) + "\r\n";
  }
  return out;
}

// Works byte by byte, which leaves multi-byte UTF-8 characters intact because their bytes are
// never ASCII. One pass over the input also keeps the "&" of an added entity from being escaped
// again.
std::string html_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\'':
        o += "&#x27;";
        break;
      default:
        o.push_back(c);
    }
  }
  return o;
}

std::string report_html(const ReportView& r) {
  std::string o =
      "<!doctype html><meta charset='utf-8'><title>Báo cáo "
      "DRIMBLE</title><style>body{font-family:Segoe UI,"
      "Arial;margin:24px;max-width:960px}table{border-collapse:collapse}td,th{border:1px solid "
      "#bbb;padding:"
      "4px "
      "8px;text-align:right}th{background:#eee}td:first-child,td:last-child{text-align:left}</"
      "style><h2>"
      "Báo cáo sai số DRIMBLE</h2><ul>";
  // The lines carry names and warnings as plain text, so escaping happens here and not in
  // summary_text.
  for (const auto& l : summary_text(r)) o += "<li>" + html_escape(l) + "</li>";
  o += "</ul><table><tr><th>Điểm</th><th>Loại</th><th>Số ảnh</th><th>dE (m)</th><th>dN "
       "(m)</th><th>dZ (m)"
       "</th><th>Ngang (m)</th><th>3D (m)</th><th>Chiếu lại (px)</th><th>Ghi chú</th></tr>";
  for (const auto& w : r.rows) {
    o += "<tr><td>" + html_escape(w.name) + "</td><td>" + kind_label(w.kind) + "</td><td>" +
         w.n_img + "</td>";
    if (w.has_d) {
      // Differences along an axis show their sign; the distances in the next loop are printed
      // without a plus.
      for (double v : {w.dE, w.dN, w.dZ}) o += "<td>" + py_format(v, "+.3f") + "</td>";
      for (double v : {w.dH, w.d3}) o += "<td>" + py_format(v, ".3f") + "</td>";
      o += "<td>" + py_format(w.px, ".2f") + "</td>";
    } else {
      // The span of six stands for dE, dN, dZ, dH, d3 and px, and must change along with those
      // columns.
      o += "<td colspan=6></td>";
    }
    o += "<td>" + html_escape(w.note) + "</td></tr>";
  }
  o += "</table><p><small>dE/dN/dZ = tọa độ mô hình − tọa độ DRIMBLE sau khi khớp. Điểm kiểm tra "
       "không tham "
       "gia khớp nên phản ánh sai số thật.</small></p>";
  return o;
}

// For "/out//run.v2/" the parts are "out" and "run.v2", the parent is "/out" and the JSON path is
// "/out/run.json".
ReportPaths report_paths(const std::string& base) {
  // pathlib: repeated separators and "." components vanish, a trailing separator too.
  bool absolute = !base.empty() && base[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= base.size()) {
    size_t j = base.find('/', i);
    if (j == std::string::npos) j = base.size();
    std::string c = base.substr(i, j - i);
    if (!c.empty() && c != ".") parts.push_back(c);
    i = j + 1;
  }
  // Reached for "", "/" and ".", which leave no component to name the files after.
  if (parts.empty()) throw ValueError("'" + base + "' has an empty name");
  std::string name = parts.back();
  parts.pop_back();
  std::string parent = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) parent += (k ? "/" : "") + parts[k];
  // A dot counts as the start of a suffix only with text on both sides, so ".hidden" and "run."
  // keep their whole name as the stem.
  size_t dot = name.rfind('.');
  std::string stem =
      dot != std::string::npos && dot > 0 && dot + 1 < name.size() ? name.substr(0, dot) : name;
  // The root already ends in a slash, so adding another would give "//run.json".
  std::string pre = parent.empty() ? "" : (parent == "/" ? "/" : parent + "/");
  return {parent.empty() ? "." : parent, pre + stem + ".json", pre + stem + ".csv",
          pre + stem + ".html"};
}

std::string write_report(const ReportView& r, const std::string& base,
                         const std::string& json_text) {
  // Comes first so that an unusable base throws before a folder or file is created.
  ReportPaths p = report_paths(base);
  make_dirs(p.parent == "." ? "" : p.parent);
  write_file_replace(p.json, json_text);
  write_file_replace(p.csv, report_csv(r));
  write_file_replace(p.html, report_html(r));
  return p.html;
}

}  // namespace velmora::drimble
