/*
 * Writes a connection end as one line of text for people to read, the name of its case first.
 */
#include "app/model/ConnectionEnd.hpp"

namespace orvell::app {

std::string ConnectionEnd::description() const {
    std::string name;
    switch (kind) {
        case Kind::protocolMismatch:
            name = "protocolMismatch";
            break;
        case Kind::dropped:
            name = "dropped";
            break;
        case Kind::unauthorized:
            name = "unauthorized";
            break;
        case Kind::disconnectedByPerson:
            name = "disconnectedByPerson";
            break;
        case Kind::replaced:
            name = "replaced";
            break;
    }
    // An empty text is still a text: a dropped end with "" gives "dropped()".
    if (text)
        name += "(" + *text + ")";
    return name;
}

}  // namespace orvell::app
