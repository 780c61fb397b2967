#include "flasher/Flasher.h"

int main(int argc, char** argv) {
    return tevoro::cli::RunFlasher(argc, argv);
}
