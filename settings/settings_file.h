// Reading and writing pavlune.ini: eleven lines, one value each, CR LF, two
// more (INDI server and device) while the INDI link is chosen, line 14
// (the command after the stop) while one is set, and lines 15 and 16 (the
// telescope's hour-angle limit in minutes, the park flag) while the stop by
// the telescope's hour angle or the park is in use; line 17 (the object
// chosen by name) and line 18 ("J2000" while right ascensions are typed for
// J2000) while they are used; line 19 (the serial port chosen by name, its
// stable path) while one is; lines 20 and 21 (the observer's latitude, the
// Sun's altitude that ends the night at dawn) while they are set; lines 22
// to 27 (the INDI weather device, the safety command, seconds between its
// runs, the grace delay of an unsafe sky, 1 while a warning counts as
// unsafe, 1 while a lost monitor only warns) while any differs from the
// defaults. Lines 6 and 7 hold the right ascension of date in every case.
//
// Value k is line k. Texts are written as they are (a text that begins with a
// double quote is written between quotes so it reads back unchanged); numbers
// in their shortest plain decimal form. Files are written as UTF-8; a file
// that is not valid UTF-8 is read as Shift_JIS, the encoding of settings files
// saved on Japanese Windows.
#pragma once

#include "settings/config_record.h"

#include <QDir>
#include <QString>

namespace pavlune {

inline const QString settings_file_name = QStringLiteral("pavlune.ini");

// Line 18 while right ascensions are typed for J2000.
inline const QString ra_epoch_j2000_text = QStringLiteral("J2000");

struct settings_read {
    config_record record;  // the defaults when the file does not exist
    QString error;         // empty when the record can be used
    bool ok() const { return error.isEmpty(); }
};

// Reads pavlune.ini in dir. A missing file gives the defaults; a file that
// cannot be read, ends before the eleventh value or holds no number in a
// numeric line gives an error naming the file, the line and what stands there.
settings_read read_settings(const QDir &dir);

// The record held by the bytes of a settings file; path names the file in
// error messages.
settings_read parse_settings(const QByteArray &bytes, const QString &path);

// Writes pavlune.ini in dir atomically: the old file stays whole until the
// new one is complete, and the folder is synced after the rename. Only where
// the folder may not be written but the file may is the file written in
// place. Returns the reason when the file could not be saved, an empty text
// when it was.
QString write_settings(const QDir &dir, const config_record &record);

// The file's bytes for a record (UTF-8, CR LF). A line break inside a text
// is written as a blank, so each value keeps its one line.
QByteArray settings_bytes(const config_record &record);

// The text with each line break (CR LF, CR or LF) turned into one blank.
QString single_line(const QString &text);

// Shortest plain decimal form of a number: 140, 1.5, never 1.0 or 1e+20.
QString plain_number(double value);

}  // namespace pavlune
