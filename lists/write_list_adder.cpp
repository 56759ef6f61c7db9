#include "lists/write_list_adder.h"

WriteListAdder::WriteListAdder(QList<VarInfo>& list) : list_(list) {
    first_.reserve(std::size_t(list_.size()) + 64);
    for (int i = 1; i < int(list_.size()); ++i) Note(i);
}

void WriteListAdder::Note(int position) {
    // Position 0 is never compared; a later duplicate keeps the earlier position.
    if (position >= 1) first_.emplace(WriteTarget::Of(list_.at(position)), position);
}

WriteListAdder::Outcome WriteListAdder::Add(const VarInfo& var, QByteArray* replaced) {
    if (list_.size() >= 2) {
        const auto found = first_.find(WriteTarget::Of(var));
        if (found != first_.end()) {
            if (replaced) *replaced = list_.at(found->second).data;
            list_[found->second] = var;
            return Outcome::Replaced;
        }
        if (list_.size() >= kListLimit) return Outcome::Dropped;
    }
    list_.append(var);
    Note(int(list_.size()) - 1);
    return Outcome::Appended;
}
