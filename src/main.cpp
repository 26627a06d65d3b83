/*
 * Process entry point; start-up and the whole run happen inside lib::run.
 */
#include "lib/run.hpp"

int main() {
    vantorel::lib::run();
}
