/*
 * The relay's entry point. All of its work happens in Main.
 */
#include "relay/startup.hpp"

int main(int argc, char** argv) { return brimlet::smtp::server::Main(argc, argv); }
