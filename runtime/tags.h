// Variables of the host tool: the tag file, ad-hoc references and the register types by name.
#ifndef TALVEK_RUNTIME_TAGS_H
#define TALVEK_RUNTIME_TAGS_H

#include "value_types.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <vector>

namespace talvek::runtime {

// One variable as the tool polls it: a row of the tag file.
struct Tag {
    QString name;
    int regType = 8;     // 0..7 bit types, 8..16 word types
    QString addressText; // in the driver's notation for regType
    int count = 1;       // bits for bit types, words for word types
    int station = -1;    // -1: the default station
    int address = 0;     // converted address: bit address for bit types, word address otherwise
    ValueSpec valueSpec;      // data type, order, scale, offset, unit, deadband
    QString source;      // where it was defined, for messages: the tag file, or "--var"
    int line = 0;        // line of the tag file (0: none)
    // Whether the tag's values are engineering values: it names a data type, a scale or offset,
    // or a unit. Any other tag shows its words (or bits) as it always did.
    bool Typed() const { return valueSpec.typeGiven || valueSpec.Scaled() || !valueSpec.unit.isEmpty(); }
    // "plant.csv:12", or the source alone.
    QString Where() const {
        return line > 0 ? QStringLiteral("%1:%2").arg(source).arg(line) : source;
    }
};

// The register-type facts as the host needs them, read off the library's one table.
bool IsBitType(int regType);
// Whether the address text of a register type is word digits and one hex bit digit ("100A").
bool HasBitDigitAddress(int regType);
// The driver's address text of the unit `offset` units past the tag's first ("100A" for bit
// 1610 of a bit-digit type).
QString AddressTextAt(const Tag& tag, int offset);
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

// Parses tag-file text: columns name, register type, address text, count[, station], then the
// optional data type, order, scale, offset, unit and deadband (value_types.h); an
// optional header line, blank lines and lines starting with '#' are skipped. Fields are
// separated by commas, or by semicolons when the first line has semicolons and no comma; a
// leading byte order mark is ignored. `source` names the file in messages. Every variable
// must fit in its device area; `perStation` is kept for callers that tell the modes apart.
TagFileResult ParseTags(const QString& text, const QString& source, bool perStation);
// Reads a tag file. Its text must be UTF-8 (or plain ASCII); with `encoding` "latin1" it is
// read as ISO 8859-1. A file that is not valid in its encoding is refused with file:line.
TagFileResult ReadTagFile(const QString& path, bool perStation,
                          const QString& encoding = QStringLiteral("utf-8"));
// The encodings ReadTagFile takes.
bool KnownTagEncoding(const QString& encoding);

// Why a variable name cannot be used ("" when it can): names are printed in lines of fields
// separated by spaces, so they hold no space and no control character, and they are at most
// kMaxNameBytes bytes of UTF-8 long.
constexpr int kMaxNameBytes = 256;
QString NameProblem(const QString& name);

// Where the variables come from: tag files, then "name,type,address,count[,station]"
// definitions, with the settings that decide what is valid.
struct TagSources {
    QStringList files;
    QStringList definitions;
    QString encoding = QStringLiteral("utf-8");
    bool perStation = false;
    int station = 1; // the station every variable is read from without station mode
};
// Loads every variable, in linear time. Names are unique across all the sources; without
// station mode a variable on a station other than `station` is refused (its values would be
// another station's). False with "file:line: reason" on the first problem.
bool LoadTags(const TagSources& sources, std::vector<Tag>* tags, QString* error);

// One tag from a "name,type,address,count[,station][,data type,...]" option value.
bool ParseTagDefinition(const QString& definition, bool perStation, Tag* tag, QString* reason);
// An ad-hoc reference "TYPE@ADDRESS[:COUNT][/DATATYPE[/ORDER]]" (e.g. h:word@100:4,
// h:word@100/float32); the name is the text itself. Without :COUNT it covers `defaultCount`
// values (a write: as many as it has values) of one unit each, or of the data type's words.
// It must fit in its area, as a tag must.
bool ParseReference(const QString& text, bool perStation, Tag* tag, QString* reason,
                    int defaultCount = 1);

} // namespace talvek::runtime

#endif
