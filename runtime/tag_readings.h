// What the session holds of each tag: its units as one answer carried them.
//
// The driver's image is shared by every plan entry: an entry that overlaps a tag's words
// overwrites some of them, so words fetched from the image at display time may come from two
// answers, and a value of several words read that way is one the device may never have held.
// TagReadings therefore copies a tag's units out of the image on the polling thread, right
// after the DataCom of a good answer whose plan entry wholly contains the tag (the entry's
// image words are then exactly that answer's), and serves readers from that copy.
//
// A tag longer than one request is read in pieces cut from its first word; its reading is
// put together from one pass's answers for its pieces in order, with no abandoned request and
// no write in between, and counts the answers it came from (`requests`). A piece sent again
// after a bad answer is still that piece's read: its good answer is taken.
#ifndef TALVEK_RUNTIME_TAG_READINGS_H
#define TALVEK_RUNTIME_TAG_READINGS_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace talvek::runtime {

// State of a tag's values: never read yet, read well, or the last read of some part failed.
enum class TagState : int { Pending = 0, Good = 1, Failed = 2 };

// What the session holds of a tag: its units as one answer (or, for a tag longer than a frame,
// one pass's back-to-back answers) carried them.
struct TagReading {
    TagState state = TagState::Pending; // Pending: never read whole; Good; Failed: its last read
                                        // was abandoned or its station is down (units, if any,
                                        // are the last good value: stale)
    std::vector<uint16_t> units;        // words, or bits as 0/1; empty while never read
    int64_t readMs = 0;                 // Session::NowMs() of the answer the units came from
    int requests = 0;                   // answers the units came from (>1: a tag longer than a frame)
    uint64_t serial = 0;                // grows whenever units, state or readMs change
};

class TagReadings {
public:
    // Where a tag lies: its image area (as the session keys plan entries), station, first word
    // and words; and its units (bits from `firstBit` for a bit tag, else words).
    struct Place {
        int area = 0;
        int station = 0;
        int64_t firstWord = 0;
        int64_t words = 0;
        bool bits = false;
        int64_t firstBit = 0;
        int units = 0;
    };
    // Copies a tag's units as the image holds them now. Polling thread, right after DataCom.
    using Fetch = std::function<bool(int tag, std::vector<uint16_t>* units)>;

    // The tags and the block size the read plan cuts them with.
    void Build(const std::vector<Place>& places, int blockWords);

    // A good answer to a read of `words` words at `first` of (area, station): every tag wholly
    // inside it is taken from the image; a piece of a longer tag goes into its assembly.
    // `pass` is the read plan's pass counter at the time of the answer.
    void Answered(int area, int station, int64_t first, int64_t words, int64_t nowMs,
                  int64_t pass, const Fetch& fetch);
    // The read was abandoned: the tags whose reading depends on it are failed (stale).
    void Abandoned(int area, int station, int64_t first, int64_t words);
    // A request was abandoned or a write answered: a longer tag's pieces read before it and
    // after it are no longer back to back.
    void Disrupted() { ++disruptions_; }
    // Every tag of `station` is failed (stale): it is no longer read.
    void StationDown(int station);

    // Any thread.
    bool Get(int tag, TagReading* out) const;
    TagState State(int tag) const;
    // Polling thread: the tags whose reading changed since the last call, each once, appended.
    void TakeChanged(std::vector<int>* tags);
    // Pieces a tag is read in (1: one request).
    int Pieces(int tag) const { return pieces_[size_t(tag)]; }

private:
    struct Chunk {
        int tag;
        int index;
        int64_t first;
        int64_t words;
    };
    struct Assembly {
        int next = 0; // the piece expected next; 0: none under way
        uint64_t disruptions = 0;
        int64_t pass = 0;
        std::vector<uint16_t> units;
    };
    struct EntryKey {
        uint64_t areaStation;
        int64_t first;
        int64_t words;
        bool operator==(const EntryKey& o) const {
            return areaStation == o.areaStation && first == o.first && words == o.words;
        }
    };
    struct EntryKeyHash {
        size_t operator()(const EntryKey& k) const {
            uint64_t h = k.areaStation * 0x9E3779B97F4A7C15ull;
            h ^= uint64_t(k.first) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
            h ^= uint64_t(k.words) + (h << 6) + (h >> 2);
            return size_t(h ^ (h >> 29));
        }
    };
    static uint64_t AreaStation(int area, int station) {
        return uint64_t(uint32_t(area)) << 32 | uint32_t(station);
    }
    const std::vector<int>& Covered(int area, int station, int64_t first, int64_t words);
    // Units of piece `index` of a tag, as [from, to) of its units.
    void PieceUnits(const Chunk& c, int64_t* from, int64_t* to) const;
    // Under mutex_: sets a reading and notes the change.
    void Publish(int tag, TagState state, std::vector<uint16_t>* units, int64_t ms, int requests);
    void Fail(int tag);
    void NoteChanged(int tag);

    // Polling thread only.
    std::vector<Place> places_;
    std::vector<Chunk> chunks_;
    std::vector<int> pieces_;          // per tag
    std::vector<Assembly> assemblies_; // per tag; used by tags of more than one piece
    std::unordered_map<uint64_t, std::vector<int>> byArea_; // chunks sorted by first word
    std::unordered_map<EntryKey, std::vector<int>, EntryKeyHash> covered_;
    uint64_t disruptions_ = 0;
    std::vector<uint8_t> changedFlag_;
    std::vector<int> changed_;
    std::vector<uint16_t> scratch_;

    // Guards readings_: written by the polling thread, read by any.
    mutable std::mutex mutex_;
    std::vector<TagReading> readings_;
};

} // namespace talvek::runtime

#endif
