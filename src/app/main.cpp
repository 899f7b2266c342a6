/*
 * Hands the whole process over to run(), which never returns.
 */
#include "app/app.hpp"

int main() { vantorell::app::run(); }
