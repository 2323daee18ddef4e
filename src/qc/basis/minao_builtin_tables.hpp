// Built-in MINAO contraction tables of oxygen, iron and nickel (generated:
// minao_builtin_tables.cpp). Each row is an exponent followed by one coefficient per contraction.
#pragma once

namespace zephra::qc {

extern const double kOMinaoRowsS[10][3];
extern const double kOMinaoRowsP[5][2];
extern const double kFeMinaoRowsS[20][5];
extern const double kFeMinaoRowsP[16][3];
extern const double kFeMinaoRowsD[8][2];
extern const double kNiMinaoRowsS[20][5];
extern const double kNiMinaoRowsP[16][3];
extern const double kNiMinaoRowsD[8][2];

}  // namespace zephra::qc
