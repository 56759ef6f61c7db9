// Values as the host tool shows them and as the user writes them.
#ifndef TALVEK_HOST_FORMAT_H
#define TALVEK_HOST_FORMAT_H

#include "tags.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace talvek::host {

// Words shown signed (-32768..32767) instead of unsigned; for the whole program.
void SetSignedWords(bool on);

// The values of a tag as numbers: bits 0/1, words 0..65535 or -32768..32767 (low byte first
// in `bytes`).
std::vector<int> Numbers(const Tag& tag, const QByteArray& bytes);
// "1234 5678" and "0x04D2 0x162E" for words; "1 0 1 1" and "" for bits.
QString DecimalText(const Tag& tag, const QByteArray& bytes);
QString HexText(const Tag& tag, const QByteArray& bytes);

// Parses the values of "NAME=VALUE": decimal (-32768..65535), 0x hex, comma-separated for
// several words; 0 or 1 for bits. At most tag.count values. Gives the bytes as SetRegisterData
// takes them (one per bit, or two per word low byte first) and the number of units.
bool ParseWriteValues(const Tag& tag, const QString& text, QByteArray* bytes, int* count,
                      QString* reason);

// A plain text table: a header row and rows, columns padded to their widest cell.
QString RenderTable(const QStringList& header, const std::vector<QStringList>& rows);

} // namespace talvek::host

#endif
