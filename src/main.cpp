#include "app/run.h"

int main() { ferryhold::run(); }
