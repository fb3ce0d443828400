#pragma once
#include <QString>
#include <vector>

namespace kivo {

// Where a sync run reports its steps. The progress dialog shows them (and pauses so a
// person can read them); the CLI prints them; tests and benchmarks record them.
class TProgressSink {
public:
    virtual ~TProgressSink() = default;
    virtual void UpdateProgress(const QString &text, int position, int total, bool error) = 0;
};

class TRecordingProgress : public TProgressSink {
public:
    struct TLine {
        QString Text;
        int Position;
        int Total;
        bool Error;
    };
    void UpdateProgress(const QString &text, int position, int total, bool error) override
    {
        Lines.push_back({text, position, total, error});
    }
    bool AnyError() const
    {
        for (const TLine &l : Lines)
            if (l.Error)
                return true;
        return false;
    }
    std::vector<TLine> Lines;
};

} // namespace kivo
