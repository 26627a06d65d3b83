#include "lib/run.hpp"

#include <cstdio>

namespace vantorel::lib {

int run() {
    std::fputs("erreur au lancement de Vantorel Drive : fenêtre non disponible\n", stderr);
    return 1;
}

}  // namespace vantorel::lib
