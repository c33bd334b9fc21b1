#pragma once
// The accuracy report for people: summary lines, the CSV table and the HTML page, and the
// three file names that share one base.
#include <optional>
#include <string>
#include <vector>

#include "photo/drimble/evaluate.hpp"

namespace velmora::drimble {

// A report as the writers read it: texts and integers in their plain written form.
struct RmsView {
  std::string n;
  double E = 0, N = 0, H = 0, Z = 0, T = 0;
};
struct RowView {
  std::string name, kind, n_img, note;
  bool has_d = false;
  double dE = 0, dN = 0, dZ = 0, dH = 0, d3 = 0, px = 0;
};
struct LooView {
  std::string n, worst;
  double H_med = 0, H_max = 0;
};
struct ReportView {
  std::string crs, how, n_drimble;
  std::array<double, 3> shift{};
  double yaw_deg = 0, scale = 1;
  std::optional<RmsView> drimble, check;
  std::optional<LooView> loo;
  std::vector<std::string> warnings;
  std::vector<RowView> rows;
};

ReportView view_of(const Report& r);

std::vector<std::string> summary_text(const ReportView& r);
// UTF-8 with a byte-order mark, CR LF; text cells that a spreadsheet would run as a
// formula get a leading "'".
std::string report_csv(const ReportView& r);
std::string report_html(const ReportView& r);
std::string html_escape(const std::string& s);

struct ReportPaths {
  std::string parent, json, csv, html;
};
// The base's last suffix replaced by .json, .csv, .html (pathlib's rules). ValueError
// when the base's last component is empty.
ReportPaths report_paths(const std::string& base);

// Creates the parent folders, then writes JSON (the given text), CSV and HTML in that
// order. Returns the HTML path.
std::string write_report(const ReportView& r, const std::string& base,
                         const std::string& json_text);

}  // namespace velmora::drimble
