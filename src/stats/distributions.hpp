#pragma once
// Upper tail probabilities of the reference distributions of Wald tests, from the
// regularised incomplete gamma and beta functions (series and Lentz continued
// fractions), accurate to about 1e-14 relative where they matter.

namespace vorsk::stats {

// Q(a, x) = Γ(a, x)/Γ(a), for a > 0, x ≥ 0.
double upper_regularized_gamma(double a, double x);
// I_x(a, b), the regularised incomplete beta function, for a, b > 0, 0 ≤ x ≤ 1.
double regularized_beta(double x, double a, double b);

// P(χ²_df > x).
double chi_squared_sf(double x, double df);
// P(F_{d1, d2} > x).
double f_sf(double x, double d1, double d2);
// P(|Z| > |z|) for a standard normal Z.
double normal_two_sided(double z);
// P(|T_df| > |t|).
double t_two_sided(double t, double df);

}  // namespace vorsk::stats
