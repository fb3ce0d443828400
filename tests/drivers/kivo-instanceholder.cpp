// kivo-instanceholder DIR SECONDS: takes an instance number in the working folder DIR,
// holds it a few milliseconds and gives it back, again and again for SECONDS. Prints
// "number from to" per hold, the times in nanoseconds of the system's monotonic
// clock, taken after the number was taken and before it is given back, so two
// holders' lines with one number and overlapping times mean the number was shared.
#include "foundation/instancepool.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <chrono>
#include <cstdio>
#include <thread>
#include <time.h>

namespace {
long long Monotonic()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3 || !QDir::setCurrent(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "usage: kivo-instanceholder DIR SECONDS\n");
        return 2;
    }
    const long long end = Monotonic() + (long long)(std::atof(argv[2]) * 1e9);
    while (Monotonic() < end) {
        int number = -1;
        kivo::IncInstanceCount(number);
        const long long from = Monotonic();
        std::this_thread::sleep_for(std::chrono::microseconds(QRandomGenerator::global()->bounded(200, 5000)));
        const long long to = Monotonic();
        std::printf("%d %lld %lld\n", number, from, to);
        kivo::DecInstanceCount(number);
    }
    return 0;
}
