#include "lib/run.hpp"

int main() {
    return vantorel::lib::run();
}
