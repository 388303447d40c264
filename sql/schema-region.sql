-- Partner region databases, one per channel; read by the migration data model.
-- Their tables (user, club, club_member) are added with that model.
CREATE DATABASE IF NOT EXISTS procurat_region_huludao CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS procurat_region_jinzhou CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS procurat_region_panjin CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS procurat_region_yixian CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS procurat_region_anshan CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS procurat_region_diaobingshan CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS procurat_region_faku CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS procurat_region_hejibao CHARACTER SET utf8mb4;
