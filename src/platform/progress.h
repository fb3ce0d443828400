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
    // A run asks for a pause so that an error text can be read; only a window waits.
    virtual void Pause(int milliseconds) { (void)milliseconds; }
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
    void Pause(int milliseconds) override { Pauses.push_back(milliseconds); }
    bool AnyError() const
    {
        for (const TLine &l : Lines)
            if (l.Error)
                return true;
        return false;
    }
    std::vector<TLine> Lines;
    std::vector<int> Pauses;
};

} // namespace kivo
