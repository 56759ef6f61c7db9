// Values as the host tool shows them and as the user writes them.
#ifndef TALVEK_HOST_FORMAT_H
#define TALVEK_HOST_FORMAT_H

#include "tags.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace talvek::host {

// The tool is built on the runtime; its names are used as the tool's own.
using namespace talvek::runtime;

// Words shown signed (-32768..32767) instead of unsigned; for the whole program.
void SetSignedWords(bool on);

// --raw: every tag shows its words (or bits), not engineering values; for the whole program.
void SetRawValues(bool on);
// Whether a tag shows engineering values: it has a data type, scale or unit, and --raw is off.
bool ShowsEngineering(const Tag& tag);
// The values of a tag as shown: engineering values, or its words (bits) as integers. False
// with the reason when the words are no value of the tag's data type (a BCD nibble above 9).
bool ShownValues(const Tag& tag, const QByteArray& bytes, std::vector<Value>* values,
                 QString* reason);
// The same as a JSON array (numbers, or strings where JSON has no number: see ValueJson).
QJsonArray ValuesJson(const Tag& tag, const QByteArray& bytes);
// "h:word", or "h:word/float32" for a tag with a data type.
QString TagTypeName(const Tag& tag);

// The values of a tag as numbers: bits 0/1, words 0..65535 or -32768..32767 (low byte first
// in `bytes`).
std::vector<int> Numbers(const Tag& tag, const QByteArray& bytes);
// "1234 5678" and "0x04D2 0x162E" for words; "1 0 1 1" and "" for bits. DecimalText of a tag
// that shows engineering values gives them with the unit ("21.5 °C"); HexText always the words.
QString DecimalText(const Tag& tag, const QByteArray& bytes);
QString HexText(const Tag& tag, const QByteArray& bytes);

// Parses the values of "NAME=VALUE": decimal (-32768..65535), 0x hex, comma-separated for
// several words; 0 or 1 for bits; engineering values of the tag's data type for a tag that
// shows them (EncodeValues). At most tag.count units. Gives the bytes as SetRegisterData
// takes them (one per bit, or two per word low byte first) and the number of units.
bool ParseWriteValues(const Tag& tag, const QString& text, QByteArray* bytes, int* count,
                      QString* reason);

// A plain text table: a header row and rows, columns padded to their widest cell.
QString RenderTable(const QStringList& header, const std::vector<QStringList>& rows);

} // namespace talvek::host

#endif
