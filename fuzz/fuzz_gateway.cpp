/*
 * Builds one simulated link from a built-in tag table and lays its tags out on the Modbus tables,
 * once per process. The runners take their link settings from the shared configuration, so asking
 * for them first builds it too. Every later call returns the same objects, so writes queued by one
 * input are still there for the next.
 */
#include "fuzz_gateway.h"
#include "fuzz_targets.h"

#include "log.h"

namespace talvek::gateway {

namespace {

// Counts are in words or bits, not values: temps packs six int16 into 6 words, floats two float32
// into 4. Tags are looked up by name below, so renaming a row means changing kMap, and ro must
// stay.
const char kTags[] = "name,type,address,count,station,datatype,order,scale,offset,unit,deadband\n"
                     "words,h:word,0,4\n"
                     "bits,l:bit,0,8\n"
                     "speed,h:word,100,2,,float32,CDAB,,,rpm\n"
                     "level,h:word,102,1,,int16,,0.01,,m,0.05\n"
                     "u16,h:word,103,1,,uint16\n"
                     "flow,h:word,104,2,,uint32,ABCD,0.001,,m3/h\n"
                     "i32,h:word,140,2,,int32,BADC\n"
                     "total,h:word,106,4,,int64\n"
                     "u64,h:word,150,4,,uint64,DCBA\n"
                     "energy,h:word,110,4,,float64,,,,kWh\n"
                     "batch,h:word,120,5,,string:10\n"
                     "code,h:word,130,1,,bcd16\n"
                     "bcd32,h:word,132,2,,bcd32\n"
                     "temps,h:word,160,6,,int16,,0.1,-40,C\n"
                     "floats,h:word,170,4,,float32\n"
                     "ro,h:word,200,2\n";

// Table, first address, tag name.
const struct {
    MapEntry::Table table;
    // Neighbouring tags let one request span several, while gaps such as holding 4 to 9 stay
    // unmapped. The second ro entry covers 65534 and 65535, the last two addresses of the table.
    int address;
    const char* tag;
} kMap[] = {
    {MapEntry::Holding, 0, "words"},   {MapEntry::Holding, 10, "speed"},
    {MapEntry::Holding, 12, "level"},  {MapEntry::Holding, 13, "u16"},
    {MapEntry::Holding, 14, "flow"},   {MapEntry::Holding, 16, "i32"},
    {MapEntry::Holding, 20, "total"},  {MapEntry::Holding, 24, "u64"},
    {MapEntry::Holding, 30, "energy"}, {MapEntry::Holding, 40, "batch"},
    {MapEntry::Holding, 50, "code"},   {MapEntry::Holding, 51, "bcd32"},
    {MapEntry::Holding, 60, "temps"},  {MapEntry::Holding, 66, "floats"},
    {MapEntry::Holding, 70, "ro"},     {MapEntry::Holding, 65534, "ro"},
    {MapEntry::Coil, 0, "bits"},       {MapEntry::Coil, 8, "bits"},
    {MapEntry::Discrete, 0, "bits"},   {MapEntry::Input, 0, "words"},
    {MapEntry::Input, 4, "speed"},
};

FUZZ_HARNESS GatewayConfig Build() {
    SetLogLevel(kError);
    GatewayConfig c;
    LinkConfig l;
    l.name = QStringLiteral("plant");
    l.kind = LinkConfig::Sim;
    const runtime::TagFileResult parsed =
        runtime::ParseTags(QString::fromUtf8(kTags), QStringLiteral("fuzz"), false);
    if (!parsed.error.isEmpty()) FuzzFail("the fuzz tag table parses", __FILE__, __LINE__);
    l.tags = parsed.tags;
    l.tagOptions.resize(l.tags.size());
    // Needs the resize above, and must come before the push_back below, which copies the link.
    l.tagOptions[size_t(l.TagIndex(QStringLiteral("ro")))].writable = false;
    c.links.push_back(l);
    c.modbus.enabled = true;
    for (const auto& m : kMap) {
        MapEntry e;
        e.table = m.table;
        e.address = m.address;
        e.tag = l.TagIndex(QLatin1String(m.tag));
        // The entry covers the whole tag, so speed at holding 10 with count 2 takes 10 and 11.
        e.units = l.tags[size_t(e.tag)].count;
        c.modbus.entries.push_back(e);
    }
    return c;
}

} // namespace

const GatewayConfig& FuzzPlantConfig() {
    static const GatewayConfig config = Build();
    return config;
}

const std::vector<LinkRunner*>& FuzzPlantLinks() {
    // Left to the end of the process, with the links: a link's destructor stops a thread
    // that was never started.
    static const std::vector<LinkRunner*>* links = [] {
        auto* v = new std::vector<LinkRunner*>;
        const GatewayConfig& c = FuzzPlantConfig();
        // Runner i serves link i, so an index from LinkIndex fits both lists.
        for (size_t i = 0; i < c.links.size(); ++i)
            v->push_back(new LinkRunner(int(i), c.links[i]));
        return v;
    }();
    return *links;
}

} // namespace talvek::gateway
