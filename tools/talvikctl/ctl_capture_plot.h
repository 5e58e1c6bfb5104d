// A capture drawn as a PNG picture with gnuplot (`talvikctl capture show --png FILE`):
// one panel per channel (its calibrated value over time, in its units) and one per input
// (its logical state), one above the other on a shared time axis in seconds from the
// first trigger; every trigger as a vertical line (the first one red and named), and the
// thresholds of every fault trigger on a channel as horizontal lines in that channel's
// panel (dashed; the hysteresis's clearing line dotted).
//
// gnuplot (Debian's gnuplot-nox, its pngcairo terminal) is run as a program: $TALVIK_GNUPLOT,
// else "gnuplot" on PATH. The data and the script go to a temporary folder that is removed
// afterwards. Single-threaded.
#pragma once
#include <cstdio>
#include <string>

#include "capture/capture_format.h"

struct CtlPlotOptions {
    int width = 1200;         // pixels
    int panel_height = 150;   // pixels per panel; the picture adds a heading and an axis
};

// The picture's height in pixels for `panels` panels.
int ctl_plot_height(const CtlPlotOptions &options, int panels);

// Writes the data gnuplot reads: one block per channel (two columns: seconds from the
// first trigger, value) and one per input (seconds, state), separated by two blank lines,
// channels then inputs in ascending id order. A channel of more sweeps than four times the
// picture's width is thinned to the lowest and the highest value of each run of sweeps that
// shares a column of pixels, so no spike is lost. false when writing fails.
bool ctl_plot_write_data(const Capture &capture, const CtlPlotOptions &options, FILE *out);

// The gnuplot script that draws the data file `data_path` into `png_path`.
std::string ctl_plot_script(const Capture &capture, const CtlPlotOptions &options, const std::string &data_path,
                            const std::string &png_path);

// Draws the capture into `png_path`. false with the reason in *error (gnuplot missing or
// failing, with its own words).
bool ctl_capture_plot(const Capture &capture, const CtlPlotOptions &options, const std::string &png_path,
                      std::string *error);
