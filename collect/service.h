// Services: the port that names a flow's service, written twice because it
// runs in two places, in C++ where the roll-ups are summed as a period is
// stored and in SQL where a report reads flow rows; the unit tests hold
// both to one table of cases. Also the names ports and ICMP types and
// codes go by. Reads /etc/services, nothing of the database.
#pragma once

#include <string>
#include <vector>

// The port of a TCP or UDP flow that names the service: the well-known
// one of its two (below 1024, or named in /etc/services for the protocol),
// or the lower where both or neither are.
bool well_known_port(int port, const std::string &protocol);
int service_port(int sport, int dport, const std::string &protocol);
// A verbose flow's service as the roll-ups count it: TCP and UDP by
// service_port, ICMP (icmp, ipv6-icmp) by the type and code its lines
// carry in the ports' places; -1 where there is none.
struct flow_service {
    int port = -1, code = -1;
};
flow_service service_of(const std::string &protocol, int sport, int dport);
// The same in SQL, over a flow row f (f.proto_name, f.sport, f.dport):
// the port, and the ICMP code; NULL where there is none.
std::string service_sql();
std::string service_code_sql();

std::string service_name(int port, const std::string &protocol);
bool is_icmp(const std::string &protocol);
std::string icmp_name(int type, int code, bool v6);
// Every port /etc/services names for the protocol, sorted.
std::vector<int> named_ports(const std::string &protocol);
