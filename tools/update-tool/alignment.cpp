#include "alignment.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace update_tool {

namespace {

constexpr size_t kNever = std::numeric_limits<size_t>::max();

// Where each distinct line comes next, from a position that only moves forward.
class NextPlace {
  public:
    void Add(int id, size_t at) {
        if (static_cast<size_t>(id) >= places_.size()) places_.resize(id + 1);
        places_[id].at.push_back(at);
    }
    size_t From(int id, size_t at) {
        if (static_cast<size_t>(id) >= places_.size()) return kNever;
        Places& p = places_[id];
        while (p.next < p.at.size() && p.at[p.next] < at) ++p.next;
        return p.next < p.at.size() ? p.at[p.next] : kNever;
    }

  private:
    struct Places {
        std::vector<size_t> at;
        size_t next = 0;
    };
    std::vector<Places> places_;
};

}  // namespace

std::vector<std::pair<size_t, size_t>> Align(const std::vector<std::string>& expected,
                                             const std::vector<std::string>& logged) {
    // Lines as numbers, so that each comparison is one.
    std::unordered_map<std::string_view, int> ids;
    auto idOf = [&](const std::string& s) {
        return ids.emplace(s, static_cast<int>(ids.size())).first->second;
    };
    std::vector<int> e(expected.size()), l(logged.size());
    NextPlace inExpected, inLogged;
    for (size_t i = 0; i < expected.size(); ++i) inExpected.Add(e[i] = idOf(expected[i]), i);
    for (size_t j = 0; j < logged.size(); ++j) inLogged.Add(l[j] = idOf(logged[j]), j);

    std::vector<std::pair<size_t, size_t>> pairs;
    size_t i = 0, j = 0;
    while (i < e.size() && j < l.size()) {
        if (e[i] == l[j]) {
            pairs.emplace_back(i++, j++);
            continue;
        }
        size_t p = inExpected.From(l[j], i);  // the logged line is expected further on
        size_t q = inLogged.From(e[i], j);    // the expected line is logged further on
        if (p == kNever && q == kNever) {
            ++i;
            ++j;
        } else if (q == kNever || (p != kNever && p - i <= q - j)) {
            i = p;
        } else {
            j = q;
        }
    }
    return pairs;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

LogAgainstPlan SetAgainstPlan(const RunPlan& plan, const std::vector<std::string>& logged) {
    // Copies go in the order the file system lists the folder; follow the log's order there.
    std::unordered_map<std::string_view, size_t> seenAt;
    for (size_t i = 0; i < logged.size(); ++i) seenAt.emplace(logged[i], i);
    std::vector<PlannedLine> expected;
    for (size_t s = 0; s < plan.steps.size(); ++s) {
        const Step& step = plan.steps[s];
        std::vector<const Op*> ops;
        ops.reserve(step.ops.size());
        for (const Op& op : step.ops) ops.push_back(&op);
        if (step.name.find("copy") != std::string::npos && step.name != "pre-copy pass") {
            std::vector<std::pair<size_t, const Op*>> placed;
            placed.reserve(ops.size());
            for (const Op* op : ops) {
                size_t at = logged.size();
                if (op->call == "CPatchList::CopyFilesFolder2Folder") {
                    at = kNever;  // the folder copy's own line ends the step
                } else if (!op->log.empty()) {
                    auto it = seenAt.find(Trimmed(op->log[0]));
                    if (it != seenAt.end()) at = it->second;
                }
                placed.emplace_back(at, op);
            }
            std::stable_sort(placed.begin(), placed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (size_t k = 0; k < ops.size(); ++k) ops[k] = placed[k].second;
        }
        for (const Op* op : ops)
            for (const std::string& l : op->log)
                expected.push_back(PlannedLine{Trimmed(l), static_cast<int>(s), op->line});
    }

    LogAgainstPlan out;
    out.lines.resize(logged.size());
    std::vector<std::string> actual;
    std::vector<size_t> actualIndex;
    for (size_t i = 0; i < logged.size(); ++i) {
        const std::string& b = logged[i];
        if (b.find("Updater Start") != std::string::npos ||
            b.find("Updater End") != std::string::npos ||
            b.find_first_not_of('#') == std::string::npos) {
            out.lines[i].planned = true;  // the progress window's own
            continue;
        }
        actual.push_back(b);
        actualIndex.push_back(i);
    }
    std::vector<std::string> expectedText;
    expectedText.reserve(expected.size());
    for (const PlannedLine& p : expected) expectedText.push_back(p.text);
    std::vector<std::pair<size_t, size_t>> pairs = Align(expectedText, actual);
    out.matched = pairs.size();

    std::vector<bool> matchedExpected(expected.size(), false);
    std::vector<int> stepOfActual(actual.size(), -1);
    std::vector<bool> plannedActual(actual.size(), false);
    std::vector<int> lineOfActual(actual.size(), 0);
    for (auto [e, a] : pairs) {
        matchedExpected[e] = true;
        plannedActual[a] = true;
        stepOfActual[a] = expected[e].step;
        lineOfActual[a] = expected[e].line;
    }
    // A line not planned belongs to the step of the planned line before it.
    int last = 0;
    for (size_t a = 0; a < actual.size(); ++a) {
        int s = stepOfActual[a] < 0 ? last : (last = stepOfActual[a]);
        out.lines[actualIndex[a]] = LoggedVerdict{s, plannedActual[a], lineOfActual[a]};
        if (!plannedActual[a]) out.unexpected.push_back(actualIndex[a]);
    }
    for (size_t e = 0; e < expected.size(); ++e)
        if (!matchedExpected[e]) out.missing.push_back(expected[e]);
    return out;
}

}  // namespace update_tool
