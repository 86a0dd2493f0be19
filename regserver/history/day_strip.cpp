#include "regserver/history/day_strip.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "regserver/console/pages.h"
#include "regserver/core/formats.h"
#include "regserver/rendezvous/rendezvous.h"

namespace vantoro::regserver {
namespace {

// The drawing's own units: the bar is kWidth wide whatever the page's width (viewBox).
constexpr double kWidth = 1000;

struct Look {
    double barTop;
    double barHeight;
    double height;  // the whole picture
    bool labels;    // the time axis and the wakes' labels
};
// The labels' size comes from the console's CSS: small on a wide screen, and about three
// times larger in these units on a phone, where the 1000 units are some 360 pixels. Room
// is left above and below the bar for the larger size (kLabelRoom).
constexpr double kLabelRoom = 40;
constexpr Look kBig{kLabelRoom + 4, 30, kLabelRoom + 4 + 30 + 10 + kLabelRoom, true};
constexpr Look kSmall{2, 16, 20, false};
// The size the drawing asks for when no stylesheet says otherwise, and the console's
// largest (a phone's).
constexpr double kLabelSize = 14;
constexpr double kPhoneLabelSize = 32;

// Wakes close together would write their labels over each other. Each label is placed left
// to right where it clears the last one drawn, at the wide size and at the phone's: one that
// clears only at the wide size is marked to be hidden on a narrow screen, one that clears
// neither is left out (its mark and its tooltip still tell).
class LabelPlacer {
  public:
    struct Place {
        const char* anchor;
        const char* cls;
    };
    std::optional<Place> At(double at, const std::string& text) {
        // Near an end a label runs inwards, so that it is not cut off.
        const double inset = 80;
        const char* anchor = at < inset ? "start" : at > kWidth - inset ? "end" : "middle";
        const auto left = [&](double size) {
            const double width = Width(text, size);
            return anchor[0] == 's' ? at : anchor[0] == 'e' ? at - width : at - width / 2;
        };
        if (left(kLabelSize) < wideEnd_ + kGap) {
            return std::nullopt;
        }
        wideEnd_ = left(kLabelSize) + Width(text, kLabelSize);
        if (left(kPhoneLabelSize) < narrowEnd_ + kGap) {
            return Place{anchor, "strip-label strip-label-roomy"};
        }
        narrowEnd_ = left(kPhoneLabelSize) + Width(text, kPhoneLabelSize);
        return Place{anchor, "strip-label"};
    }

  private:
    // A generous average width of these labels' characters, as a share of the size.
    static double Width(const std::string& text, double size) {
        return static_cast<double>(text.size()) * 0.6 * size;
    }
    static constexpr double kGap = 8;
    double wideEnd_ = -kWidth;
    double narrowEnd_ = -kWidth;
};

// One decimal place at most: the same interval always lands on the same x.
std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out(text);
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) {
        out.resize(out.size() - 2);
    }
    return out == "-0" ? "0" : out;
}

// "2027-01-15 08:00 UTC" for a time in milliseconds.
std::string Minute(std::int64_t ms) {
    std::string text = FormatUtc(ms / 1000);
    const std::size_t seconds = text.rfind(':');
    if (seconds != std::string::npos && text.size() > seconds + 3) {
        text.erase(seconds, 3);
    }
    return text;
}

std::string Duration(std::int64_t ms) {
    const std::int64_t s = (ms + 500) / 1000;
    if (s < 120) {
        return std::to_string(s) + " s";
    }
    if (s < 7200) {
        return std::to_string((s + 30) / 60) + " min";
    }
    return std::to_string((s + 1800) / 3600) + " h";
}

// A state's words and its bar: reachable full height, silent half, gone a thin line.
struct Shape {
    const char* cls;
    const char* words;
    double share;  // of the bar's height, from its foot
    const char* fill;
};
Shape ShapeOf(const std::string& state) {
    if (state == "reachable") {
        return {"reach-yes", "reachable", 1.0, "#2e8b57"};
    }
    if (state == "silent") {
        return {"reach-silent", "silent (registered, no keep-alive)", 0.5, "#c08a00"};
    }
    return {"reach-gone", "gone (not registered)", 0.12, "#8a8a8a"};
}

struct Segment {
    std::int64_t from;
    std::int64_t to;
    std::string state;
};

std::vector<Segment> Segments(const StripInput& in, std::int64_t start) {
    std::vector<Segment> out;
    for (std::size_t i = 0; i < in.changes.size(); ++i) {
        const std::int64_t from = std::max(in.changes[i].at, start);
        const std::int64_t to =
            i + 1 < in.changes.size() ? std::min(in.changes[i + 1].at, in.now) : in.now;
        if (to > from) {
            out.push_back({from, to, in.changes[i].state});
        }
    }
    return out;
}

std::string WakeWords(const StripWake& w) {
    if (w.backAfter) {
        return "came back after " + Duration(*w.backAfter);
    }
    return w.notBack ? "not back" : "not back yet";
}

std::string Draw(const StripInput& in, std::chrono::hours span, const Look& look) {
    const std::int64_t spanMs = span.count() * 3600 * 1000;
    const std::int64_t start = in.now - spanMs;
    const auto x = [&](std::int64_t t) {
        return Num(static_cast<double>(std::clamp(t, start, in.now) - start) * kWidth /
                   static_cast<double>(spanMs));
    };
    const std::string id = EscapeHtml(ShownId(in.id));
    const std::string over = span.count() % 24 == 0 && span.count() > 24
                                 ? std::to_string(span.count() / 24) + " days"
                                 : std::to_string(span.count()) + " hours";
    const std::vector<Segment> segments = Segments(in, start);
    std::int64_t reachable = 0;
    for (const Segment& s : segments) {
        reachable += s.state == "reachable" ? s.to - s.from : 0;
    }
    std::vector<const StripWake*> wakes;
    for (const StripWake& w : in.wakes) {
        if (w.at >= start && w.at <= in.now) {
            wakes.push_back(&w);
        }
    }
    // Oldest first whatever order they came in (the wake history reads newest first): the
    // labels are placed left to right, and the name tells of the latest.
    std::stable_sort(wakes.begin(), wakes.end(),
                     [](const StripWake* a, const StripWake* b) { return a->at < b->at; });
    const std::string name = "Reachability of " + id + " over the last " + over + ": reachable " +
                             std::to_string(reachable * 100 / std::max<std::int64_t>(spanMs, 1)) +
                             "% of the time, " + std::to_string(wakes.size()) +
                             (wakes.size() == 1 ? " wake" : " wakes") +
                             (wakes.empty() ? "" : ", the last " + WakeWords(*wakes.back()));
    const std::string height = Num(look.height);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"strip" +
                      std::string(look.labels ? "" : " strip-small") + "\" viewBox=\"0 0 " +
                      Num(kWidth) + " " + height + "\" width=\"100%\" role=\"img\" aria-label=\"" +
                      name + "\">";
    if (look.labels) {
        svg += "<title>" + name + "</title>";  // the pointer's tooltip; the small one goes without
    }
    const double foot = look.barTop + look.barHeight;
    // The span's frame: time not on record stays empty inside it.
    svg += "<rect class=\"strip-frame\" x=\"0\" y=\"" + Num(look.barTop) + "\" width=\"" +
           Num(kWidth) + "\" height=\"" + Num(look.barHeight) +
           "\" fill=\"none\" stroke=\"#888\" stroke-width=\"1\"/>";
    for (const Segment& s : segments) {
        const Shape shape = ShapeOf(s.state);
        const double h = look.barHeight * shape.share;
        svg += "<rect class=\"" + std::string(shape.cls) + "\" x=\"" + x(s.from) + "\" y=\"" +
               Num(foot - h) + "\" width=\"" +
               Num(static_cast<double>(s.to - s.from) * kWidth / static_cast<double>(spanMs)) +
               "\" height=\"" + Num(h) + "\" fill=\"" + shape.fill + "\"";
        // The small one (a hundred to a list page) is named as a whole only.
        svg += look.labels ? "><title>" + std::string(shape.words) + ", " + Minute(s.from) +
                                 " to " + Minute(s.to) + "</title></rect>"
                           : std::string("/>");
    }
    LabelPlacer placer;
    for (const StripWake* w : wakes) {
        const std::string at = x(w->at);
        const std::string line = "<line x1=\"" + at + "\" y1=\"" + Num(look.barTop - 2) +
                                 "\" x2=\"" + at + "\" y2=\"" + Num(foot + 2) +
                                 "\" stroke=\"#1f4fd1\" stroke-width=\"3\"/>";
        if (!look.labels) {
            svg += line;
            continue;
        }
        const std::string label = w->backAfter ? Duration(*w->backAfter) : std::string("not back");
        const auto place = placer.At(static_cast<double>(std::clamp(w->at, start, in.now) - start) *
                                         kWidth / static_cast<double>(spanMs),
                                     label);
        svg += "<g class=\"strip-wake" + std::string(w->backAfter ? "" : " strip-wake-missed") +
               "\"><title>wake at " + FormatUtc(w->at / 1000) + ": " + WakeWords(*w) + "</title>" +
               line;
        if (place) {
            svg += "<text class=\"" + std::string(place->cls) + "\" x=\"" + at + "\" y=\"" +
                   Num(look.barTop - 6) + "\" text-anchor=\"" + place->anchor + "\" font-size=\"" +
                   Num(kLabelSize) + "\">" + label + "</text>";
        }
        svg += "</g>";
    }
    if (look.labels) {
        // Ticks every 6 hours over a day, every day over longer spans; times in UTC.
        const std::int64_t step = (span.count() > 24 ? 24 : 6) * 3600 * 1000;
        for (std::int64_t t = start; t <= in.now; t += step) {
            const std::string at = x(t);
            const std::int64_t ago = (in.now - t) / 3600000;
            const std::string label = t == in.now         ? std::string("now")
                                      : span.count() > 24 ? "-" + std::to_string(ago / 24) + " d"
                                                          : "-" + std::to_string(ago) + " h";
            svg += "<line class=\"strip-tick\" x1=\"" + at + "\" y1=\"" + Num(foot) + "\" x2=\"" +
                   at + "\" y2=\"" + Num(foot + 6) +
                   "\" stroke=\"#888\"/><text class=\"strip-label\" x=\"" + at + "\" y=\"" +
                   Num(foot + 10) + "\" dominant-baseline=\"hanging\" text-anchor=\"" +
                   (t == start    ? "start"
                    : t == in.now ? "end"
                                  : "middle") +
                   "\" font-size=\"" + Num(kLabelSize) + "\">" + label + "</text>";
        }
    }
    svg += "</svg>";
    return svg;
}

}  // namespace

std::string DayStripSvg(const StripInput& input, std::chrono::hours span) {
    return Draw(input, span, kBig);
}

std::string SmallStripSvg(const StripInput& input) {
    return Draw(input, std::chrono::hours(24), kSmall);
}

}  // namespace vantoro::regserver
