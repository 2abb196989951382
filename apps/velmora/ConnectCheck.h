#pragma once
class TBrokers;

// velmora --check --connect: the connection check of every broker in document order, its lines
// on standard output. Returns 0 when every broker passes, 4 when any fails.
int CheckConnections(const TBrokers& doc);
