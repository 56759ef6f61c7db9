// Variables of the host tool: the tag file, ad-hoc references and the register types by name.
#ifndef TALVEK_HOST_TAGS_H
#define TALVEK_HOST_TAGS_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <vector>

namespace talvek::host {

// One variable as the tool polls it: a row of the tag file.
struct Tag {
    QString name;
    int regType = 8;     // 0..7 bit types, 8..16 word types
    QString addressText; // in the driver's notation for regType
    int count = 1;       // bits for bit types, words for word types
    int station = -1;    // -1: the default station
    int address = 0;     // converted address: bit address for bit types, word address otherwise
};

bool IsBitType(int regType);
// The device code of a register type ('h', 'i', ...), or 0 outside 0..16.
char DeviceCode(int regType);
// "h:word", "l:bit", ...; a number outside 0..16 as itself.
QString TypeName(int regType);
// Parses "8", "h:word", "l:bit" (case-insensitive). Returns -1 for anything else.
int ParseRegType(const QString& text);
// Number of 16-bit words of the driver's image area of a register type (0 for none).
int AreaWords(int regType);
// First word and number of words a variable occupies in its device area.
void WordRange(const Tag& tag, int64_t* firstWord, int64_t* words);

// Converts an address text strictly: the notation of the register type, nothing else.
// Returns false with a reason when the text does not fit the notation.
bool ParseAddress(int regType, const QString& text, int* address, QString* reason);

struct TagFileResult {
    std::vector<Tag> tags;
    QString error; // "file:line: reason" of the first bad line; empty when all is well
};

// Parses tag-file text: columns name, register type, address text, count[, station]; an
// optional header line, blank lines and lines starting with '#' are skipped. Fields are
// separated by commas, or by semicolons when the first line has semicolons and no comma; a
// leading byte order mark is ignored. `source` names
// the file in messages. `perStation`: the image has no fixed areas, so addresses are not
// checked against the area sizes.
TagFileResult ParseTags(const QString& text, const QString& source, bool perStation);
TagFileResult ReadTagFile(const QString& path, bool perStation);

// One tag from a "name,type,address,count[,station]" option value.
bool ParseTagDefinition(const QString& definition, bool perStation, Tag* tag, QString* reason);
// An ad-hoc reference "TYPE@ADDRESS[:COUNT]" (e.g. h:word@100:4); the name is the text itself.
bool ParseReference(const QString& text, bool perStation, Tag* tag, QString* reason);

} // namespace talvek::host

#endif
