// The embedded DFT-D3 damping-parameter document. Values are the published parameters of the
// publication each entry's doi names; the [default] section holds the values shared by all
// functionals of one damping variant.
#include "zephra/dispersion/d3_parameters.hpp"

namespace zephra::dispersion {

const std::string_view D3_PARAMETER_TOML = R"toml([default]
d3 = ["bj", "zero"]

[default.parameter]
d3.bj = {s6=1.0, s9=1.0, alp=14.0, damping="rational"}
d3.zero = {s6=1.0, s9=1.0, rs8=1.0, alp=14.0, damping="zero"}
d3.bjm = {s6=1.0, s9=1.0, alp=14.0, damping="rational"}
d3.zerom = {s6=1.0, s9=1.0, rs8=1.0, alp=14.0, damping="mzero"}
d3.op = {s9=1.0, alp=14.0, damping="optimizedpower"}
d3.cso = {s6=1.0, s9=1.0, a2=2.5, rs6=0.0, rs8=6.25, alp=14.0, damping="cso"}

[parameter.slaterdirac]
d3.zero = {rs6=0.999, s8=-1.957, rs8=0.697}
[parameter.bp]
d3.bj = {a1=0.3946, s8=3.2822, a2=4.8516, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.139, s8=1.683, doi="10.1063/1.3382344"}
d3.bjm = {a1=0.821850, s8=3.140281, a2=2.728151, doi="10.1021/acs.jpclett.6b00780"}
d3.zerom = {rs6=1.233460, s8=1.945174, bet=0.000000, doi="10.1021/acs.jpclett.6b00780"}
d3.cso = {a1=1.01, doi="10.1021/acs.jctc.5b00400"}
[parameter.blyp]
d3.bj = {a1=0.4298, s8=2.6996, a2=4.2359, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.094, s8=1.682, doi="10.1063/1.3382344"}
d3.bjm = {a1=0.448486, s8=1.875007, a2=3.610679, doi="10.1021/acs.jpclett.6b00780"}
d3.zerom = {rs6=1.279637, s8=1.841686, bet=0.014370, doi="10.1021/acs.jpclett.6b00780"}
d3.op = {s6=1.0, s8=1.31867, a1=0.425, a2=3.50, bet=2.0, doi="10.1021/acs.jpclett.7b00176"}
d3.cso = {a1=1.28, doi="10.1021/acs.jctc.5b00400"}
[parameter.revpbe]
d3.bj = {a1=0.5238, s8=2.3550, a2=3.5016, doi="10.1002/jcc.21759"}
d3.zero = {rs6=0.923, s8=1.010, doi="10.1063/1.3382344"}
d3.op = {s6=1.0, s8=1.44765, a1=0.600, a2=2.50, bet=10.0, doi="10.1021/acs.jpclett.7b00176"}
[parameter.rpbe]
d3.bj = {a1=0.1820, s8=0.8318, a2=4.0094}
d3.zero = {rs6=0.872, s8=0.514}
[parameter.b97d]
d3.bj = {a1=0.5545, s8=2.2609, a2=3.2297, doi="10.1002/jcc.21759"}
d3.zero = {rs6=0.892, s8=0.909, doi="10.1063/1.3382344"}
d3.bjm = {a1=0.240184, s8=1.206988, a2=3.864426, doi="10.1021/acs.jpclett.6b00780"}
d3.zerom = {rs6=1.151808, s8=1.020078, bet=0.035964, doi="10.1021/acs.jpclett.6b00780"}
d3.op = {s6=1.0, s8=1.46861, a1=0.600, a2=2.50, bet=0.0, doi="10.1021/acs.jpclett.7b00176"}
[parameter.pbe]
d3.bj = {a1=0.4289, s8=0.7875, a2=4.4407, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.217, s8=0.722, doi="10.1063/1.3382344"}
d3.bjm = {a1=0.012092, s8=0.358940, a2=5.938951, doi="10.1021/acs.jpclett.6b00780"}
d3.zerom = {rs6=2.340218, s8=0.000000, bet=0.129434, doi="10.1021/acs.jpclett.6b00780"}
d3.op = {s6=0.91826, s8=0.0, a1=0.200, a2=4.750, bet=6.0, doi="10.1021/acs.jpclett.7b00176"}
d3.cso = {a1=0.24, doi="10.1021/acs.jctc.5b00400"}
[parameter.rpw86pbe]
d3.bj = {a1=0.4613, s8=1.3845, a2=4.5062}
d3.zero = {rs6=1.224, s8=0.901}
[parameter.b3lyp]
d3.bj = {a1=0.3981, s8=1.9889, a2=4.4211, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.261, s8=1.703, doi="10.1063/1.3382344"}
d3.bjm = {a1=0.278672, s8=1.466677, a2=4.606311, doi="10.1021/acs.jpclett.6b00780"}
d3.zerom = {rs6=1.338153, s8=1.532981, bet=0.013988, doi="10.1021/acs.jpclett.6b00780"}
d3.op = {s6=1.0, s8=0.78311, a1=0.300, a2=4.25, bet=4.0, doi="10.1021/acs.jpclett.7b00176"}
d3.cso = {a1=0.86, doi="10.1021/acs.jctc.5b00400"}
[parameter.tpss]
d3.bj = {a1=0.4535, s8=1.9435, a2=4.4752, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.166, s8=1.105, doi="10.1063/1.3382344"}
d3.op = {s6=1.0, s8=0.27632, a1=0.700, a2=2.50, bet=8.0, doi="10.1021/acs.jpclett.7b00176"}
d3.cso = {a1=0.72, doi="10.1021/acs.jctc.5b00400"}
[parameter.hf]
d3.bj = {a1=0.3385, s8=0.9171, a2=2.8830, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.158, s8=1.746}
[parameter.tpss0]
d3.bj = {a1=0.3768, s8=1.2576, a2=4.5865, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.252, s8=1.242, doi="10.1063/1.3382344"}
[parameter.pbe0]
d3.bj = {a1=0.4145, s8=1.2177, a2=4.8593, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.287, s8=0.928, doi="10.1063/1.3382344"}
d3.bjm = {a1=0.007912, s8=0.528823, a2=6.162326, doi="10.1021/acs.jpclett.6b00780"}
d3.zerom = {rs6=2.077949, s8=0.000081, bet=0.116755, doi="10.1021/acs.jpclett.6b00780"}
d3.cso = {a1=0.20, doi="10.1021/acs.jctc.5b00400"}
[parameter.hse06]
d3.bj = {a1=0.383, s8=2.310, a2=5.685}
d3.zero = {rs6=1.129, s8=0.109}
[parameter.revpbe38]
d3.bj = {a1=0.4309, s8=1.4760, a2=3.9446, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.021, s8=0.862}
[parameter.pw6b95]
d3.bj = {a1=0.2076, s8=0.7257, a2=6.3750, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.532, s8=0.862}
[parameter.b2plyp]
d3.bj = {s6=0.64, a1=0.3065, s8=0.9147, a2=5.0570, doi="10.1002/jcc.21759"}
d3.zero = {s6=0.64, rs6=1.427, s8=1.022, doi="10.1063/1.3382344"}
d3.bjm = {s6=0.64, a1=0.486434, s8=0.672820, a2=3.656466, doi="10.1021/acs.jpclett.6b00780"}
d3.zerom = {s6=0.64, rs6=1.313134, s8=0.717543, bet=0.016035, doi="10.1021/acs.jpclett.6b00780"}
d3.cso = {s6=0.73, a1=0.24, doi="10.1021/acs.jctc.5b00400"}
[parameter.dsdblyp]
d3.bj = {s6=0.50, a1=0.0, s8=0.2130, a2=6.0519, doi="10.1002/jcc.21759"}
d3.zero = {s6=0.50, rs6=1.569, s8=0.705, doi="10.1002/jcc.21759"}
[parameter.dodscan66]
d3.bj = {s6=0.3152, a1=0.0, s8=0.0, a2=5.75}
[parameter.bhlyp]
d3.bj = {a1=0.2793, s8=1.0354, a2=4.9615, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.370, s8=1.442, doi="10.1063/1.3382344"}
[parameter.bop]
d3.bj = {a1=0.4870, s8=3.2950, a2=3.5043}
[parameter.mpwlyp]
d3.bj = {a1=0.4831, s8=2.0077, a2=4.5323}
d3.zero = {rs6=1.239, s8=1.098}
[parameter.olyp]
d3.bj = {a1=0.5299, s8=2.6205, a2=2.8065}
d3.zero = {rs6=0.806, s8=1.764}
[parameter.pbesol]
d3.bj = {a1=0.4466, s8=2.9491, a2=6.1742}
d3.zero = {rs6=1.345, s8=0.612}
[parameter.bpbe]
d3.bj = {a1=0.4567, s8=4.0728, a2=4.3908}
d3.zero = {rs6=1.087, s8=2.033}
[parameter.opbe]
d3.bj = {a1=0.5512, s8=3.3816, a2=2.9444}
d3.zero = {rs6=0.837, s8=2.055}
[parameter.ssb]
d3.bj = {a1=-0.0952, s8=-0.1744, a2=5.2170}
d3.zero = {rs6=1.215, s8=0.663}
[parameter.revssb]
d3.bj = {a1=0.4720, s8=0.4389, a2=4.0986}
d3.zero = {rs6=1.221, s8=0.560}
[parameter.otpss]
d3.bj = {a1=0.4634, s8=2.7495, a2=4.3153}
d3.zero = {rs6=1.128, s8=1.494}
[parameter.b3pw91]
d3.bj = {a1=0.4312, s8=2.8524, a2=4.4693, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.176, s8=1.775, doi="10.1063/1.3382344"}
[parameter.tpssh]
d3.bj = {a1=0.4529, s8=2.2382, a2=4.6550, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.223, s8=1.219, doi="10.1063/1.3382344"}
[parameter.mpw1b95]
d3.bj = {a1=0.1955, s8=1.0508, a2=6.4177}
d3.zero = {rs6=1.605, s8=1.118}
[parameter.pwb6k]
d3.bj = {a1=0.1805, s8=0.9383, a2=7.7627}
d3.zero = {rs6=1.660, s8=0.550}
[parameter.b1b95]
d3.bj = {a1=0.2092, s8=1.4507, a2=5.5545}
d3.zero = {rs6=1.613, s8=1.868}
[parameter.bmk]
d3.bj = {a1=0.1940, s8=2.0860, a2=5.9197}
d3.zero = {rs6=1.931, s8=2.168}
[parameter.mpwb1k]
d3.bj = {a1=0.1474, s8=0.9499, a2=6.6223}
d3.zero = {rs6=1.671, s8=1.061}
[parameter.camb3lyp]
d3.bj = {a1=0.3708, s8=2.0674, a2=5.4743, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.378, s8=1.217, doi="10.1063/1.3382344"}
[parameter.lcwpbe]
d3.bj = {a1=0.3919, s8=1.8541, a2=5.0897, doi="10.1002/jcc.21759"}
d3.zero = {rs6=1.355, s8=1.279, doi="10.1063/1.3382344"}
d3.bjm = {a1=0.563761, s8=0.906564, a2=3.593680, doi="10.1021/acs.jpclett.6b00780"}
d3.zerom = {rs6=1.366361, s8=1.280619, bet=0.003160, doi="10.1021/acs.jpclett.6b00780"}
[parameter.revpbe0]
d3.bj = {a1=0.4679, s8=1.7588, a2=3.7619, doi="10.1002/jcc.21759"}
[parameter.b2gpplyp]
d3.bj = {s6=0.560, a1=0.0000, s8=0.2597, a2=6.3332}
d3.zero = {s6=0.56, rs6=1.586, s8=0.760}
[parameter.ptpss]
d3.bj = {s6=0.750, a1=0.000, s8=0.2804, a2=6.5745}
d3.zero = {s6=0.75, rs6=1.541, s8=0.879}
[parameter.pwpb95]
d3.bj = {s6=0.82, a1=0.0000, s8=0.2904, a2=7.3141}
d3.zero = {s6=0.82, rs6=1.557, s8=0.705}
[parameter.hf_mixed]
d3.bj = {a1=0.5607, s8=3.9027, a2=4.5622}
[parameter.hf_sv]
d3.bj = {a1=0.4249, s8=2.1849, a2=4.2783}
[parameter.hf_minis]
d3.bj = {a1=0.1702, s8=0.9841, a2=3.8506}
[parameter.b3lyp_631gd]
d3.bj = {a1=0.5014, s8=4.0672, a2=4.8409}
[parameter.hcth120]
d3.bj = {a1=0.3563, s8=1.0821, a2=4.3359}
[parameter.dftb3]
d3.bj = {a1=0.5719, s8=0.5883, a2=3.6017}
[parameter.pw1pw]
d3.bj = {a1=0.3807, s8=2.3363, a2=5.8844}
[parameter.pwgga]
d3.bj = {a1=0.2211, s8=2.6910, a2=6.7278}
[parameter.hsesol]
d3.bj = {a1=0.4650, s8=2.9215, a2=6.2003}
[parameter.hf3c]
d3.bj = {a1=0.4171, s8=0.8777, a2=2.9149}
[parameter.hf3cv]
d3.bj = {a1=0.3063, s8=0.5022, a2=3.9856}
[parameter.pbeh3c]
d3.bj = {a1=0.4860, s8=0.0000, a2=4.5000}
[parameter.scan]
d3.bj = {a1=0.538, s8=0.0, a2=5.42, doi="10.1103/PhysRevB.94.115144"}
d3.zero = {rs6=1.324, s8=0.0, doi="10.1103/PhysRevB.94.115144"}
[parameter.r2scan]
d3.bj = {a1=0.49484001, s8=0.78981345, a2=5.73083694, doi="10.1063/5.0041008"}
[parameter.wb97x]
d3.bj = {a1=0.0000, s8=0.2641, a2=5.4959}
d3.zero = {rs6=1.281, s8=1.0, rs8=1.094, doi="10.1021/ct300715s"}
[parameter.cf22d]
d3.zero = {rs6=1.53}
[parameter."skala-1.0"]
d3.bj = {a1=0.3981, s8=1.9889, a2=4.4211, doi="10.1002/jcc.21759"}

[citation."10.1063/1.3382344"]  # zero damping
title = "A consistent and accurate ab initio parametrization of density functional dispersion correction (DFT-D) for the 94 elements H-Pu"
author = ["Stefan Grimme", "Jens Antony", "Stephan Ehrlich", "Helge Krieg"]
journal = "J. Chem. Phys."
volume = "132"
pages = "154104"
year = "2010"
published = 2010-04-16

[citation."10.1002/jcc.21759"]  # rational (Becke-Johnson) damping
title = "Effect of the damping function in dispersion corrected density functional theory"
author = ["Stefan Grimme", "Stephan Ehrlich", "Lars Goerigk"]
journal = "J. Comput. Chem."
issue = "7"
volume = "32"
pages = "1456–1465"
year = "2011"
published = 2011-03-01

[citation."10.1021/acs.jpclett.6b00780"]  # modified rational and zero damping
title = "Revised Damping Parameters for the D3 Dispersion Correction to Density Functional Theory"
author = ["Daniel G. A. Smith", "Lori A. Burns", "Konrad Patkowski", "C. David Sherrill"]
journal = "J. Phys. Chem. Lett."
issue = "12"
volume = "7"
pages = "2197–2203"
year = "2016"
published = 2016-06-16

[citation."10.1021/acs.jpclett.7b00176"]  # optimized power damping
title = "Dispersion Corrections Applied to the TCCR6 Benchmark Set"
author = ["Jonathon Witte", "Narbe Mardirossian", "Jeffrey B. Neaton", "Martin Head-Gordon"]
journal = "J. Phys. Chem. Lett."
volume = "8"
pages = "1893–1904"
year = "2017"
published = 2017-04-05

[citation."10.1021/acs.jctc.5b00400"]  # C6-only damping
title = "Reformulation of the D3(Becke–Johnson) Dispersion Correction without Resorting to Higher than C6 Dispersion Coefficients"
author = ["Heiner Schröder", "Anne Creon", "Tobias Schwabe"]
journal = "J. Chem. Theory Comput."
issue = "7"
volume = "11"
pages = "3163–3170"
year = "2015"
published = 2015-06-11
)toml";

}  // namespace zephra::dispersion
