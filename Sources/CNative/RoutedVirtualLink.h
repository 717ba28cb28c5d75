#ifndef TOVEK_CNATIVE_ROUTED_VIRTUAL_LINK_H
#define TOVEK_CNATIVE_ROUTED_VIRTUAL_LINK_H

/* Whether the kernel calls an interface a virtual uplink: one that carries ordinary traffic onward through
 * another device (dial-up, an IP-in-IP, GRE or 6to4 tunnel, a bridge, a VLAN, a bond). Read in the network
 * namespace of the calling thread. Keeps no state; safe on any thread. */

#ifdef __cplusplus
extern "C" {
#endif

/* `name`: NUL-terminated interface name. The hardware type comes from the first link-layer entry of that name in
 * the interface address list, or from rtnetlink for a link the list names without a link-layer address (a TUN
 * device). 1 for the type of PPP (512) or of a tunnel (768 IP-in-IP, 769 IPv6-in-IPv6, 776 SIT, 778 GRE, 823
 * IPv6 GRE), and for the Ethernet type with the driver's link kind "bridge", "vlan" or "bond"; 0 for any other;
 * -1 when the list cannot be read, names no such interface, or the kernel does not answer what it must. */
int tv_routed_virtual_link(const char *name);

#ifdef __cplusplus
}
#endif

#endif
