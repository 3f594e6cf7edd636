#ifndef VARELON_SIM_FAULTINJECTOR_H
#define VARELON_SIM_FAULTINJECTOR_H

#include <QByteArray>
#include <QRandomGenerator>
#include <vector>

// Probabilities (0 to 1) of the link faults. Reordering is decided once per frame, every
// other fault once per chunk.
struct FaultRates {
    double loss = 0.0;
    double duplicate = 0.0;
    double reorder = 0.0;
    double bad_magic = 0.0;
    double bad_length = 0.0;
    double wrong_total = 0.0;
};

struct FaultCounts {
    int lost = 0;
    int duplicated = 0;
    int reordered = 0;
    int bad_magic = 0;
    int bad_length = 0;
    int wrong_total = 0;

    int total() const { return lost + duplicated + reordered + bad_magic + bad_length + wrong_total; }
    // Whether every chunk still reaches the station whole: duplicates and a new order do
    // not keep a frame from being reassembled.
    bool every_chunk_intact() const { return lost + bad_magic + bad_length + wrong_total == 0; }
    FaultCounts &operator+=(const FaultCounts &other);
};

// Damages the datagrams of one frame at a time the way a bad link would. The same seed and
// rates give the same damage, so a failing run can be repeated.
class FaultInjector {
public:
    FaultInjector(const FaultRates &rates, quint32 seed);

    FaultCounts apply(std::vector<QByteArray> &datagrams);

private:
    bool roll(double probability);
    // Returns whether the chunk was dropped.
    bool damage(QByteArray &datagram, FaultCounts &counts);

    FaultRates rates_;
    QRandomGenerator rng_;
};

#endif // VARELON_SIM_FAULTINJECTOR_H
